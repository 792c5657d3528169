"""Station reports of the real daemon for the kernel's neighbour changes in a
gateway LAN (see topology.py). Each case waits for the daemon to finish the
case before the next starts: every neighbour off the WAN costs the daemon a
one-second pause, and it handles one message at a time.
"""
import json
import shlex
import time

from topology import build_lan, talk

SCRIPT_LINE = "call /opt/tessera/scripts/get_sta_mac_from_slave.sh \n"
WAN_NAMES = ["eth1", "eth1.2", "eth10", "veth1"]
ODD_NAME = "q'\"\\x"   # q'"\x: both quotes and a backslash
WAIT = 30


def data(ifname, mac, ip, status="NeighbourAdded"):
    return f"Interface [{ifname}] MAC [{mac}] IP [{ip}] Msg [{status}] \n"


def received(station):
    return "Received ARP table change event " + station


def settle(d, quiet=2.0, timeout=60):
    """Waits until the daemon has written nothing for `quiet` seconds."""
    end = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while time.monotonic() < end:
        out = d.output()
        if out != last:
            last, since = out, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.1)
    raise AssertionError("the daemon never went quiet")


def handling(d, station):
    """The daemon's lines for the first message about station: from its
    Received line up to the next message's lines."""
    texts = [l.text for l in d.lines()]
    at = texts.index(received(station))
    end = next((i for i in range(at + 1, len(texts)) if texts[i].startswith("Received ARP")
                or texts[i].startswith("Invalid Distant")), len(texts))
    return texts[at:end]


def wait_handled(rig, d, station, last):
    """Waits until the daemon has written a line starting with `last` for station."""
    assert rig.wait_for(lambda: received(station) in [l.text for l in d.lines()]
                        and any(x.startswith(last) for x in handling(d, station)), WAIT), d.output()[-3000:]


def since(rig, t, count=0):
    """The stand-ins' calls from time t on, once there are count of them (the
    daemon logs before it starts a child, so the record may lag a little)."""
    def calls():
        return [e for e in rig.events() if e["time"] >= t]
    rig.wait_for(lambda: len(calls()) >= count, 5)
    return calls()


def notification(event):
    assert event["prog"] == "ubus" and len(event["args"]) == 4, event
    assert event["args"][:3] == ["call", "keeperd", "notify"]
    return json.loads(event["args"][3])


def arp_change(mac, ifname, ip, status="NeighbourAdded"):
    return {"notify_id": 34, "type": True, "pn1": "mac", "pv1": mac, "pn2": "iface_name", "pv2": ifname,
            "pn3": "ipaddr", "pv3": ip, "pn4": "status", "pv4": status}


def mesh_event(mac, ifname, ip, status="NeighbourAdded"):
    return {"notify_id": 173, "type": True, "pn1": "feature", "pv1": "master_neigh_add", "pn2": "mac", "pv2": mac,
            "pn3": "iface_name", "pv3": ifname, "pn4": "ipaddr", "pv4": ip, "pn5": "status", "pv5": status}


def skip(reason, station):
    return f"Skip NOTIFY_ARP_CHANGE because {reason} with data {station}"


def start(rig):
    d = rig.start_daemon(debug=True)
    assert rig.wait_for(lambda: d.lines(text="for PPA Events Successful"), 10), d.output()
    settle(d)
    return d


def brief(lines):
    """The lines with the notification command cut off."""
    return [x.split(" with CMD ")[0] for x in lines]


def assert_reported(events, notice):
    """Both pipelines, the notification, one script run."""
    assert [e["prog"] for e in events] == ["brctl", "brctl", "ubus", "mesh"], events
    assert notification(events[2]) == notice


def assert_mesh_lines(lines, station):
    assert brief(lines) == [
        received(station), "notify NOTIFY_OSTREL_FROM_TESSERA to keeperd",
        SCRIPT_LINE, skip("ostrel_check_interface_is_ethernet returns false", station)]


def test_station_reports(rig):
    lan = build_lan(rig)
    for i, name in enumerate(WAN_NAMES[1:] + [ODD_NAME]):
        rig.sh(f"ip link add {shlex.quote(name)} type veth peer name peer{i} "
               f"&& ip link set peer{i} up && ip link set {shlex.quote(name)} up")
    d = start(rig)

    # WAN names and an IPv6 neighbour: no pipeline runs at all.
    t = time.time()
    for i, name in enumerate(WAN_NAMES):
        rig.sh(f"ip neigh replace 10.0.{i}.5 lladdr 02:00:00:00:01:0{i} nud permanent dev {name}")
    rig.sh("ip -6 neigh replace fe80::5 lladdr 02:00:00:00:01:05 nud permanent dev br-lan")
    v6 = data("br-lan", "02:00:00:00:01:05", "fe80::5")
    for i, name in enumerate(WAN_NAMES):
        wan = data(name, f"02:00:00:00:01:0{i}", f"10.0.{i}.5")
        wait_handled(rig, d, wan, skip("interface is WAN", wan))
        assert handling(d, wan) == [received(wan), skip("interface is WAN", wan)]
    wait_handled(rig, d, v6, received(v6))
    settle(d, quiet=1.5)
    assert handling(d, v6) == [received(v6)]
    assert since(rig, t) == []

    # A wired station talks: the bridge learns it on eth0 (a forwarding-table
    # event without address, reported on eth0 with 0.0.0.0 and no script), and
    # the gateway adds its neighbour entry on br-lan (ARP change + script).
    t = time.time()
    talk(lan.wired)
    fdb = data("eth0", lan.wired_mac, "0.0.0.0")
    neigh = data("br-lan", lan.wired_mac, "192.168.1.10")
    wait_handled(rig, d, neigh, SCRIPT_LINE)
    assert brief(handling(d, fdb)) == [
        received(fdb), "notify NOTIFY_ARP_CHANGE to keeperd"]
    assert brief(handling(d, neigh)) == [
        received(neigh), "notify NOTIFY_ARP_CHANGE to keeperd", SCRIPT_LINE]
    events = since(rig, t, 6)
    assert [e["prog"] for e in events[:2]] == ["brctl", "ubus"], events
    assert notification(events[1]) == arp_change(lan.wired_mac, "eth0", "0.0.0.0")
    assert_reported(events[2:], arp_change(lan.wired_mac, "br-lan", "192.168.1.10"))

    # A station behind wlan0: its forwarding entry is not on eth0, so it is a
    # mesh event, then the script, then the "returns false" line.
    t = time.time()
    talk(lan.mesh)
    neigh = data("br-lan", lan.mesh_mac, "192.168.1.20")
    wait_handled(rig, d, neigh, skip("ostrel_check_interface_is_ethernet returns false", neigh))
    assert_mesh_lines(handling(d, neigh), neigh)
    events = since(rig, t, 6)
    assert notification(events[1]) == arp_change(lan.mesh_mac, "wlan0", "0.0.0.0")
    assert_reported(events[2:], mesh_event(lan.mesh_mac, "br-lan", "192.168.1.20"))

    # A forwarding-table entry alone: AF_BRIDGE neighbour on eth0 without
    # destination address.
    t = time.time()
    rig.sh("bridge fdb add 02:00:00:00:02:01 dev eth0 master static")
    fdb = data("eth0", "02:00:00:00:02:01", "0.0.0.0")
    wait_handled(rig, d, fdb, "notify NOTIFY_ARP_CHANGE")
    settle(d, quiet=1.5)
    assert brief(handling(d, fdb)) == [
        received(fdb), "notify NOTIFY_ARP_CHANGE to keeperd"]
    assert d.lines(text="Invalid Distant IP Address Received from Kernel space in RTM_NEWNEIGH notification\n")
    events = since(rig, t)
    assert [e["prog"] for e in events] == ["brctl", "ubus"], events
    assert notification(events[1]) == arp_change("02:00:00:00:02:01", "eth0", "0.0.0.0")

    # Without "static" the entry is permanent, that is local: brctl lists it
    # as one of the bridge's own ("yes"), so it stops at the own-address step.
    t = time.time()
    rig.sh("bridge fdb add 02:00:00:00:02:02 dev eth0 master")
    local = data("eth0", "02:00:00:00:02:02", "0.0.0.0")
    wait_handled(rig, d, local, skip("ostrel_check_MAC_is_mine returns true", local))
    assert handling(d, local) == [received(local), skip("ostrel_check_MAC_is_mine returns true", local)]
    assert [e["prog"] for e in since(rig, t)] == ["brctl"]

    # The bridge's own address, stopped after the one-second pause.
    t = time.time()
    rig.sh(f"ip neigh replace 192.168.1.70 lladdr {lan.bridge_mac} nud permanent dev br-lan")
    sent = time.time()  # the kernel's message went out before this
    own = data("br-lan", lan.bridge_mac, "192.168.1.70")
    wait_handled(rig, d, own, skip("ostrel_check_MAC_is_mine returns true", own))
    assert handling(d, own) == [received(own), skip("ostrel_check_MAC_is_mine returns true", own)]
    events = since(rig, t)
    assert [e["prog"] for e in events] == ["brctl"], events
    assert events[0]["time"] - sent >= 1.0, "no one-second pause before the own-address pipeline"

    # Multicast and out-of-subnet addresses, each stopped at its own step.
    mcast = data("br-lan", "01:00:5e:00:00:fb", "192.168.1.71")
    other = data("br-lan", "02:00:00:00:02:05", "192.168.2.5")
    t = time.time()
    rig.sh("ip neigh replace 192.168.1.71 lladdr 01:00:5e:00:00:fb nud permanent dev br-lan")
    wait_handled(rig, d, mcast, skip("ostrel_is_mcast_ethaddr returns true", mcast))
    rig.sh("ip neigh replace 192.168.2.5 lladdr 02:00:00:00:02:05 nud permanent dev br-lan")
    wait_handled(rig, d, other, skip("ostrel_check_IP_is_LAN_network returns false", other))
    assert handling(d, mcast) == [received(mcast), skip("ostrel_is_mcast_ethaddr returns true", mcast)]
    assert handling(d, other) == [received(other),
                                  "received IP address [192.168.2.5] is NOT same network with bridge. \n",
                                  skip("ostrel_check_IP_is_LAN_network returns false", other)]
    assert [e["prog"] for e in since(rig, t)] == ["brctl", "brctl"]

    # An interface name with quotes and a backslash: one well-formed JSON
    # argument, and nothing started but the two pipelines, ubus and the script.
    t = time.time()
    rig.sh(f"ip neigh replace 192.168.1.80 lladdr 02:00:00:00:02:08 nud permanent dev {shlex.quote(ODD_NAME)}")
    odd = data(ODD_NAME, "02:00:00:00:02:08", "192.168.1.80")
    wait_handled(rig, d, odd, skip("ostrel_check_interface_is_ethernet returns false", odd))
    assert_mesh_lines(handling(d, odd), odd)
    assert_reported(since(rig, t, 4), mesh_event("02:00:00:00:02:08", ODD_NAME, "192.168.1.80"))

    # No child ever inherited one of the daemon's sockets.
    assert [e for e in rig.events() if e["sockets"]] == []


def test_station_deleted(rig):
    """Deleting an entry fails it first: both messages come without link-layer
    address and are dropped. A mesh station's entry flushed with its interface
    keeps its address: that deletion is a mesh event as well."""
    build_lan(rig)
    mac = "02:00:00:00:03:01"
    rig.sh(f"bridge fdb add {mac} dev wlan0 master static "
           f"&& ip neigh replace 192.168.1.60 lladdr {mac} nud permanent dev br-lan "
           f"&& ip neigh replace 192.168.1.61 lladdr 02:00:00:00:03:02 nud permanent dev br-lan")
    d = start(rig)
    before, t = len(d.lines()), time.time()
    rig.sh("ip neigh del 192.168.1.61 dev br-lan")
    settle(d, quiet=1.5)
    assert [l.text for l in d.lines()[before:]] == [
        f"Invalid MAC/Link Address Received from Kernel space in {kind} notification\n"
        for kind in ("RTM_NEWNEIGH", "RTM_DELNEIGH")]
    assert since(rig, t) == []

    t = time.time()
    rig.sh("ip link set br-lan down && ip link set br-lan up")
    gone = data("br-lan", mac, "192.168.1.60", "NeighbourDeleted")
    wait_handled(rig, d, gone, skip("ostrel_check_interface_is_ethernet returns false", gone))
    assert_mesh_lines(handling(d, gone), gone)
    mine = [notification(e) for e in since(rig, t) if e["prog"] == "ubus" and mac in e["args"][3]]
    assert mine == [mesh_event(mac, "br-lan", "192.168.1.60", "NeighbourDeleted")]
    assert [e for e in rig.events() if e["sockets"]] == []
