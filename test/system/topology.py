"""The LAN of a home gateway, built in a rig for the station tests, and
what keeperd is told about its stations.

    br-lan 192.168.1.1/24, ports eth0 (wired station "wired", 192.168.1.10)
    and wlan0 (mesh station "mesh", 192.168.1.20); WAN eth1 (10.0.0.1/24)
    outside the bridge.

Each station sits in its own network namespace at the far end of a veth and
stays silent until a test makes it talk (talk()). Made-up stations need no
namespace: a neighbour entry (neigh()) and a forwarding entry (fdb()) are
all the daemon sees of one.
"""
import json
from dataclasses import dataclass

from rig import call_message

BRIDGE_IP = "192.168.1.1"
LAN_BRIDGE = f"ip link add br-lan type bridge && ip addr add {BRIDGE_IP}/24 dev br-lan && ip link set br-lan up"


@dataclass
class Lan:
    wired: object   # rig.Station behind eth0
    mesh: object    # rig.Station behind wlan0
    wired_mac: str
    mesh_mac: str
    bridge_mac: str


def link(where, dev):
    """ip's description of a link of the rig or a station."""
    return json.loads(where.sh(f"ip -j link show dev {dev}").stdout)[0]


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
    rig.sh(f"{LAN_BRIDGE} && ip link add eth1 type veth peer name wan-p && ip addr add 10.0.0.1/24 dev eth1 "
           "&& ip link set wan-p up && ip link set eth1 up")
    wired = _station(rig, "wired", "eth0", "192.168.1.10")
    mesh = _station(rig, "mesh", "wlan0", "192.168.1.20")
    return Lan(wired, mesh, link(wired, "lan0")["address"], link(mesh, "lan0")["address"],
               link(rig, "br-lan")["address"])


def station_address(i, block=0, first=50):
    """MAC 02:00:00:BLOCK:.. and IPv4 192.168.1.(first + i) of made-up station i."""
    return f"02:00:00:{block:02x}:{i >> 8:02x}:{i & 0xff:02x}", f"192.168.1.{first + i}"


def neigh(ip, mac, nud="permanent", dev="br-lan"):
    """An ip command (batch line) that gives the gateway a neighbour entry."""
    return f"neigh replace {ip} lladdr {mac} nud {nud} dev {dev}"


def fdb(mac, dev="eth0"):
    """A bridge command (batch line): a static forwarding entry, so the
    station is a wired one when it is on eth0."""
    return f"fdb add {mac} dev {dev} master static"


# The stand-in client's recorded call as the message it handed the bus (the bench reads those).
notice = call_message


def notices(rig, since=0.0):
    """What keeperd was told (from time since on), in order."""
    return [r["msg"] for r in rig.received(since)]


def arp_change(mac, ifname, ip, status="NeighbourAdded"):
    return {"notify_id": 34, "type": True, "pn1": "mac", "pv1": mac, "pn2": "iface_name", "pv2": ifname,
            "pn3": "ipaddr", "pv3": ip, "pn4": "status", "pv4": status}


def mesh_event(mac, ifname, ip, status="NeighbourAdded"):
    return {"notify_id": 173, "type": True, "pn1": "feature", "pv1": "master_neigh_add", "pn2": "mac", "pv2": mac,
            "pn3": "iface_name", "pv3": ifname, "pn4": "ipaddr", "pv4": ip, "pn5": "status", "pv5": status}
