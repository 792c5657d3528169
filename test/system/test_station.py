"""Station reports of the real daemon for the kernel's neighbour changes in a
gateway LAN (see topology.py). The cases of a class share one daemon and run
in order; each waits for the daemon to finish its change before the next
starts: every neighbour off the WAN is served a second after it arrived,
from one reading of the bridge's forwarding listing for all that are due.
The ubus client runs behind the rig's recording shim, so that the order of
the children and their descriptors are seen; what keeperd received is read
from keeperd.
"""
import shlex
import signal
import time
from types import SimpleNamespace

import pytest
from rig import settle
from topology import LAN_BRIDGE, arp_change, build_lan, fdb, mesh_event, neigh, notices, station_address, talk

SCRIPT_LINE = "call /opt/tessera/scripts/get_sta_mac_from_slave.sh \n"
WAN_NAMES = ["eth1", "eth1.2", "eth10", "veth1"]
ODD_NAME = "q'\"\\x"   # q'"\x: both quotes and a backslash
WAIT = 30


def data(ifname, mac, ip, status="NeighbourAdded"):
    return f"Interface [{ifname}] MAC [{mac}] IP [{ip}] Msg [{status}] \n"


def received(station):
    return "Received ARP table change event " + station


def quiet(d, seconds=2.0):
    """Waits until the daemon has written nothing for that many seconds."""
    assert settle(d.output, quiet=seconds, timeout=60, interval=0.1), "the daemon never went quiet"


def handling(d, station):
    """The daemon's lines for the first message about station: from its
    Received line up to the next message's lines."""
    texts = [x.text for x in d.lines()]
    at = texts.index(received(station))
    end = next((i for i in range(at + 1, len(texts)) if texts[i].startswith("Received ARP")
                or texts[i].startswith("Invalid Distant")), len(texts))
    return texts[at:end]


def wait_handled(rig, d, station, last):
    """Waits until the daemon has written a line starting with `last` for station."""
    assert rig.wait_for(lambda: received(station) in [x.text for x in d.lines()]
                        and any(x.startswith(last) for x in handling(d, station)), WAIT), d.output()[-3000:]


def since(rig, t, count=0):
    """The stand-ins' and the shim's calls from time t on, once there are
    count of them (the daemon logs before it starts a child, so the record
    may lag a little)."""
    def calls():
        return [e for e in rig.events() if e["time"] >= t]
    rig.wait_for(lambda: len(calls()) >= count, 5)
    return calls()


def until_script(rig, t):
    """The stand-ins' and the shim's calls from time t on, once the mesh
    script has run (after keeperd got every notification before it)."""
    rig.wait_for(lambda: any(e["prog"] == "mesh" for e in since(rig, t)), 5)
    return since(rig, t)


def skip(reason, station):
    return f"Skip NOTIFY_ARP_CHANGE because {reason} with data {station}"


def start(rig):
    d = rig.start_daemon(debug=True)
    assert rig.wait_for(lambda: d.lines(text="for PPA Events Successful"), 10), d.output()
    quiet(d)
    return d


def brief(lines):
    """The lines with the notification command cut off."""
    return [x.split(" with CMD ")[0] for x in lines]


def assert_reported(rig, t, *notes):
    """From time t on, a listing first, the notifications in order, one
    script run last; keeperd got the notifications. Changes that were due
    together share a listing; one that became due after a listing was read
    needs its own."""
    events = until_script(rig, t)
    progs = [e["prog"] for e in events]
    assert progs[0] == "brctl" and 1 <= progs.count("brctl") <= len(notes), events
    assert [p for p in progs if p != "brctl"] == ["ubus"] * len(notes) + ["mesh"], events
    assert notices(rig, t) == list(notes)


def assert_mesh_lines(lines, station):
    assert brief(lines) == [
        received(station), "notify NOTIFY_OSTREL_FROM_TESSERA to keeperd",
        SCRIPT_LINE, skip("ostrel_check_interface_is_ethernet returns false", station)]


def assert_only_standard_descriptors(rig, mac, ip):
    """Every child started so far, and those of one more station reported
    now (so that the case checks something run alone too), had 0, 1 and 2
    open and nothing else."""
    t = time.time()
    rig.sh(f"bridge {fdb(mac)} && ip {neigh(ip, mac)}")
    assert rig.wait_for(lambda: any(e["prog"] == "mesh" for e in since(rig, t)), WAIT), "the station was not reported"
    assert {e["prog"] for e in rig.events()} >= {"brctl", "ubus", "mesh"}
    assert [e for e in rig.events() if list(e["fds"]) != ["0", "1", "2"]] == []


@pytest.fixture(scope="class")
def gateway(class_rig):
    """The LAN, more WAN-like links and an oddly named one, and the daemon,
    started once they are there."""
    rig = class_rig
    lan = build_lan(rig)
    rig.use_shim()
    for i, name in enumerate(WAN_NAMES[1:] + [ODD_NAME]):
        rig.sh(f"ip link add {shlex.quote(name)} type veth peer name peer{i} "
               f"&& ip link set peer{i} up && ip link set {shlex.quote(name)} up")
    return SimpleNamespace(rig=rig, lan=lan, d=start(rig))


# (command, the daemon's data text, the step that stops it, lines before the stop)
STOPPED = {
    # Without "static" the entry is permanent, that is local: brctl lists it
    # as one of the bridge's own ("yes"), so it stops at the own-address step.
    "local-forwarding-entry": ("bridge fdb add 02:00:00:00:02:02 dev eth0 master",
                               data("eth0", "02:00:00:00:02:02", "0.0.0.0"),
                               "ostrel_check_MAC_is_mine returns true", []),
    "multicast": ("ip " + neigh("192.168.1.71", "01:00:5e:00:00:fb"),
                  data("br-lan", "01:00:5e:00:00:fb", "192.168.1.71"),
                  "ostrel_is_mcast_ethaddr returns true", []),
    "outside-the-subnet": ("ip " + neigh("192.168.2.5", "02:00:00:00:02:05"),
                           data("br-lan", "02:00:00:00:02:05", "192.168.2.5"),
                           "ostrel_check_IP_is_LAN_network returns false",
                           ["received IP address [192.168.2.5] is NOT same network with bridge. \n"]),
}


class TestReports:
    def test_wan_and_ipv6_start_no_pipeline(self, gateway):
        rig, d = gateway.rig, gateway.d
        t = time.time()
        for i, name in enumerate(WAN_NAMES):
            rig.sh("ip " + neigh(f"10.0.{i}.5", f"02:00:00:00:01:0{i}", dev=name))
        rig.sh("ip -6 " + neigh("fe80::5", "02:00:00:00:01:05"))
        v6 = data("br-lan", "02:00:00:00:01:05", "fe80::5")
        for i, name in enumerate(WAN_NAMES):
            wan = data(name, f"02:00:00:00:01:0{i}", f"10.0.{i}.5")
            wait_handled(rig, d, wan, skip("interface is WAN", wan))
            assert handling(d, wan) == [received(wan), skip("interface is WAN", wan)]
        wait_handled(rig, d, v6, received(v6))
        quiet(d, 1.5)
        assert handling(d, v6) == [received(v6)]
        assert since(rig, t) == []

    def test_wired_station(self, gateway):
        """The bridge learns it on eth0 (a forwarding-table event without
        address, reported on eth0 with 0.0.0.0 and no script), and the gateway
        adds its neighbour entry on br-lan (ARP change + script)."""
        rig, d, lan = gateway.rig, gateway.d, gateway.lan
        t = time.time()
        talk(lan.wired)
        fdb_data = data("eth0", lan.wired_mac, "0.0.0.0")
        neigh_data = data("br-lan", lan.wired_mac, "192.168.1.10")
        wait_handled(rig, d, neigh_data, SCRIPT_LINE)
        assert brief(handling(d, fdb_data)) == [
            received(fdb_data), "notify NOTIFY_ARP_CHANGE to keeperd"]
        assert brief(handling(d, neigh_data)) == [
            received(neigh_data), "notify NOTIFY_ARP_CHANGE to keeperd", SCRIPT_LINE]
        assert_reported(rig, t, arp_change(lan.wired_mac, "eth0", "0.0.0.0"),
                        arp_change(lan.wired_mac, "br-lan", "192.168.1.10"))

    def test_mesh_station(self, gateway):
        """A station behind wlan0: its forwarding entry is not on eth0, so it
        is a mesh event, then the script, then the "returns false" line."""
        rig, d, lan = gateway.rig, gateway.d, gateway.lan
        t = time.time()
        talk(lan.mesh)
        neigh_data = data("br-lan", lan.mesh_mac, "192.168.1.20")
        wait_handled(rig, d, neigh_data, skip("ostrel_check_interface_is_ethernet returns false", neigh_data))
        assert_mesh_lines(handling(d, neigh_data), neigh_data)
        assert_reported(rig, t, arp_change(lan.mesh_mac, "wlan0", "0.0.0.0"),
                        mesh_event(lan.mesh_mac, "br-lan", "192.168.1.20"))

    def test_forwarding_entry_alone(self, gateway):
        """An AF_BRIDGE neighbour on eth0 without destination address."""
        rig, d = gateway.rig, gateway.d
        t, before = time.time(), len(d.lines())
        rig.sh("bridge " + fdb("02:00:00:00:02:01"))
        fdb_data = data("eth0", "02:00:00:00:02:01", "0.0.0.0")
        wait_handled(rig, d, fdb_data, "notify NOTIFY_ARP_CHANGE")
        quiet(d, 1.5)
        assert brief(handling(d, fdb_data)) == [
            received(fdb_data), "notify NOTIFY_ARP_CHANGE to keeperd"]
        assert [x for x in d.lines()[before:]
                if "Invalid Distant IP Address Received from Kernel space in RTM_NEWNEIGH notification\n" in x.text]
        events = since(rig, t)
        assert [e["prog"] for e in events] == ["brctl", "ubus"], events
        assert rig.wait_for(lambda: notices(rig, t), 5)
        assert notices(rig, t) == [arp_change("02:00:00:00:02:01", "eth0", "0.0.0.0")]

    def test_bridge_own_address_after_the_pause(self, gateway):
        rig, d, lan = gateway.rig, gateway.d, gateway.lan
        t = time.time()
        rig.sh("ip " + neigh("192.168.1.70", lan.bridge_mac))
        sent = time.time()  # the kernel's message went out before this
        own = data("br-lan", lan.bridge_mac, "192.168.1.70")
        wait_handled(rig, d, own, skip("ostrel_check_MAC_is_mine returns true", own))
        assert handling(d, own) == [received(own), skip("ostrel_check_MAC_is_mine returns true", own)]
        events = since(rig, t)
        assert [e["prog"] for e in events] == ["brctl"], events
        assert events[0]["time"] - sent >= 1.0, "no one-second pause before the own-address pipeline"

    @pytest.mark.parametrize("command, station, reason, between", STOPPED.values(), ids=STOPPED)
    def test_stopped_at_its_step(self, gateway, command, station, reason, between):
        rig, d = gateway.rig, gateway.d
        t = time.time()
        rig.sh(command)
        wait_handled(rig, d, station, skip(reason, station))
        assert handling(d, station) == [received(station), *between, skip(reason, station)]
        assert [e["prog"] for e in since(rig, t)] == ["brctl"]

    def test_odd_interface_name(self, gateway):
        """Quotes and a backslash: one well-formed JSON argument, and nothing
        started but the listing, ubus and the script."""
        rig, d = gateway.rig, gateway.d
        t = time.time()
        rig.sh("ip " + neigh("192.168.1.80", "02:00:00:00:02:08", dev=shlex.quote(ODD_NAME)))
        odd = data(ODD_NAME, "02:00:00:00:02:08", "192.168.1.80")
        wait_handled(rig, d, odd, skip("ostrel_check_interface_is_ethernet returns false", odd))
        assert_mesh_lines(handling(d, odd), odd)
        assert_reported(rig, t, mesh_event("02:00:00:00:02:08", ODD_NAME, "192.168.1.80"))

    def test_tun_neighbour_is_no_station(self, gateway):
        """A tun device's neighbour has an empty link-layer address: no MAC,
        so no station, as a neighbour without one."""
        rig, d = gateway.rig, gateway.d
        t, before = time.time(), len(d.lines())
        rig.sh("ip tuntap add tun0 mode tun && ip link set tun0 up "
               "&& ip neigh add 192.168.1.62 dev tun0 nud permanent")
        line = "Invalid MAC/Link Address Received from Kernel space in RTM_NEWNEIGH notification\n"
        assert rig.wait_for(lambda: [x for x in d.lines()[before:] if x.text == line], WAIT), d.output()[-2000:]
        quiet(d, 1.5)
        assert [x.text for x in d.lines()[before:]] == [line]
        assert since(rig, t) == []

    def test_children_inherit_only_the_standard_descriptors(self, gateway):
        """Over every call the cases above made, and its own."""
        assert_only_standard_descriptors(gateway.rig, "02:00:00:00:02:0f", "192.168.1.90")


@pytest.fixture(scope="class")
def entries(class_rig):
    """A mesh station (its forwarding entry on wlan0) and a neighbour outside
    the LAN, there before the daemon starts: the first is reported at start,
    the second never."""
    rig = class_rig
    build_lan(rig)
    mac = "02:00:00:00:03:01"
    rig.use_shim()
    rig.sh(f"bridge {fdb(mac, 'wlan0')} && ip {neigh('192.168.1.60', mac)} "
           f"&& ip {neigh('192.168.2.61', '02:00:00:00:03:02')}")
    return SimpleNamespace(rig=rig, mac=mac, d=start(rig))


class TestDeleted:
    def test_deleted_entry_is_dropped(self, entries):
        """Deleting an entry fails it first: both messages come without
        link-layer address, and of a station never reported they are dropped."""
        rig, d = entries.rig, entries.d
        before, t = len(d.lines()), time.time()
        rig.sh("ip neigh del 192.168.2.61 dev br-lan")
        quiet(d, 1.5)
        assert [x.text for x in d.lines()[before:]] == [
            f"Invalid MAC/Link Address Received from Kernel space in {kind} notification\n"
            for kind in ("RTM_NEWNEIGH", "RTM_DELNEIGH")]
        assert since(rig, t) == []

    def test_entry_flushed_with_its_interface(self, entries):
        """A mesh station's entry flushed with its interface keeps its
        address: that deletion is a mesh event as well."""
        rig, d, mac = entries.rig, entries.d, entries.mac
        t = time.time()
        rig.sh("ip link set br-lan down && ip link set br-lan up")
        gone = data("br-lan", mac, "192.168.1.60", "NeighbourDeleted")
        wait_handled(rig, d, gone, skip("ostrel_check_interface_is_ethernet returns false", gone))
        assert_mesh_lines(handling(d, gone), gone)
        # Its lines are written once its client has started, not once keeperd has it.
        want = [mesh_event(mac, "br-lan", "192.168.1.60", "NeighbourDeleted")]
        assert rig.wait_for(lambda: [n for n in notices(rig, t) if mac in n.values()] == want, WAIT), \
            notices(rig, t)

    def test_children_inherit_only_the_standard_descriptors(self, entries):
        assert_only_standard_descriptors(entries.rig, "02:00:00:00:03:0f", "192.168.1.91")


def test_recreated_bridge_keeps_its_stations_names(rig):
    """br-lan deleted and made again: the kernel flushes its stations with
    it, and by the time the daemon reads their deletions the old index has
    no name any more (the daemon is stopped meanwhile to make sure). Each is
    told with the name its station joined with."""
    port = "ip link add wlan0 type veth peer name wlan0-p && ip link set wlan0 master br-lan && ip link set wlan0 up"
    rig.sh(f"{LAN_BRIDGE} && {port}")
    stations = [station_address(i, block=0x50) for i in range(10)]
    rig.batch([fdb(mac, "wlan0") for mac, _ in stations], "bridge")
    d = rig.start_joined(debug=True)
    t = time.time()
    rig.batch([neigh(ip, mac) for mac, ip in stations])
    joined = [mesh_event(mac, "br-lan", ip) for mac, ip in stations]
    assert rig.wait_for(lambda: all(n in notices(rig, t) for n in joined), WAIT), notices(rig, t)

    t = time.time()
    d.signal(signal.SIGSTOP)
    rig.sh(f"ip link del br-lan && {LAN_BRIDGE} && ip link set wlan0 master br-lan")
    d.signal(signal.SIGCONT)
    # The bridge's own entries come and go as well: only the stations count here.
    gone = {ip: [mesh_event(mac, "br-lan", ip, "NeighbourDeleted")] for mac, ip in stations}

    def told():
        found = {}
        for n in notices(rig, t):
            if n.get("pv4") in gone:
                found.setdefault(n["pv4"], []).append(n)
        return found
    assert rig.wait_for(lambda: told() == gone, WAIT), told()
