"""The LAN of a home gateway, built in a rig for the station tests.

    br-lan 192.168.1.1/24, ports eth0 (wired station "wired", 192.168.1.10)
    and wlan0 (mesh station "mesh", 192.168.1.20); WAN eth1 (10.0.0.1/24)
    outside the bridge.

Each station sits in its own network namespace at the far end of a veth and
stays silent until a test makes it talk (talk()).
"""
import json
from dataclasses import dataclass

BRIDGE_IP = "192.168.1.1"


@dataclass
class Lan:
    wired: object   # rig.Station behind eth0
    mesh: object    # rig.Station behind wlan0
    wired_mac: str
    mesh_mac: str
    bridge_mac: str


def _mac(where, dev):
    return json.loads(where.sh(f"ip -j link show dev {dev}").stdout)[0]["address"]


def talk(station):
    """One ARP exchange with the gateway: the bridge learns the station's MAC
    on its port and the gateway adds a neighbour entry for it."""
    station.sh("busybox arping -q -c 1 -w 2 -I lan0 " + BRIDGE_IP)


def _station(rig, name, port, ip):
    """A station in its own namespace, its end of a veth called lan0."""
    sta = rig.station(name)
    # No IPv6 in the station: its traffic would have the bridge learn it early.
    rig.sh(f"ip link add {port} type veth peer name {name}-p && ip link set {name}-p netns {sta.pid} "
           f"&& ip link set {port} master br-lan && ip link set {port} up")
    sta.sh(f"sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
           f"&& ip link set lo up && ip link set {name}-p name lan0 && ip addr add {ip}/24 dev lan0 "
           f"&& ip link set lan0 up")
    return sta


def build_lan(rig):
    rig.sh(f"ip link add br-lan type bridge && ip addr add {BRIDGE_IP}/24 dev br-lan && ip link set br-lan up "
           "&& ip link add eth1 type veth peer name wan-p && ip addr add 10.0.0.1/24 dev eth1 "
           "&& ip link set wan-p up && ip link set eth1 up")
    wired = _station(rig, "wired", "eth0", "192.168.1.10")
    mesh = _station(rig, "mesh", "wlan0", "192.168.1.20")
    return Lan(wired, mesh, _mac(wired, "lan0"), _mac(mesh, "lan0"), _mac(rig, "br-lan"))
