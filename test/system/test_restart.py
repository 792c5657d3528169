"""A restarted daemon tells keeperd who is there and who left: the stations
of the kernel's neighbour table at its start, each once, within seconds, and
a deletion of each station keeperd was told of (the state file kept them
across the restart) that is gone, however the daemon ended. Stopped or
killed during an outage of keeperd, with stations joining, leaving and
changing their MAC before and after, it still gets every station's final
state to keeperd. Run with -s to see the figures.
"""
import re
import signal
import time

import pytest
from rig import in_loop, settle
from topology import arp_change, build_lan, fdb, mesh_event, neigh, notices, station_address

BOUND = 10.0
READ = "Start-up read of the neighbour table queued "
STATE_READ = "State file [/var/run/evrelayd.state] read: "


def served_start_up_read(rig, d):
    """Waits until the daemon has handled every change its start-up read
    queued (the table may hold multicast entries of the kernel's own, which
    are skipped); returns how many it queued."""
    assert rig.wait_for(lambda: d.lines(level="INFO", text=READ), BOUND), d.output()[-2000:]
    queued = int(re.search(r"queued (\d+) changes", d.lines(text=READ)[0].text).group(1))
    # Its last change has begun once its line is there, and ended once the
    # daemon waits in its loop again.
    assert rig.wait_for(lambda: len(d.lines(text="Received ARP table change event")) >= queued
                        and in_loop(d.pid), BOUND), d.output()[-2000:]
    return queued


def kept(rig, stations):
    """Waits until the state file holds that many stations: what keeperd was
    told is on the RAM disk, and a crash loses none of it."""
    assert rig.wait_for(lambda: (rig.state() or {}).get("stations") == stations, BOUND), rig.state()


def test_restart_reports_present_stations(rig):
    build_lan(rig)
    stations = [station_address(i, block=6) for i in range(60)]
    first, gone, new = stations[:50], stations[:10], stations[50:]
    rig.batch([fdb(mac) for mac, _ in stations], "bridge")
    rig.batch([neigh(ip, mac) for mac, ip in first])
    old = rig.start_joined(name="old")
    everyone = [arp_change(mac, "br-lan", ip) for mac, ip in first]
    assert rig.wait_for(lambda: all(n in notices(rig) for n in everyone), 30, 0.2), "not all reported at start"
    kept(rig, len(first))

    old.signal(signal.SIGKILL)
    old.wait()
    rig.batch([f"neigh del {ip} dev br-lan" for _, ip in gone] + [neigh(ip, mac) for mac, ip in new])
    before = len(notices(rig))
    t = time.monotonic()
    d = rig.start_joined(name="new", debug=True)
    present = [arp_change(mac, "br-lan", ip) for mac, ip in first[10:] + new]
    left = [arp_change(mac, "br-lan", ip, "NeighbourDeleted") for mac, ip in gone]
    assert rig.wait_for(lambda: all(n in notices(rig)[before:] for n in present + left), BOUND, 0.2), \
        f"{len(notices(rig)[before:])} of {len(present) + len(left)} stations reported within {BOUND} s"
    took = time.monotonic() - t
    queued = served_start_up_read(rig, d)
    print(f"\nrestart: {len(present)} present and {len(left)} gone stations reported in {took:.1f} s "
          f"({queued} changes queued)")
    got = notices(rig)[before:]
    assert sorted(map(str, got)) == sorted(map(str, present + left)), "each station once, no other"
    assert d.lines(level="INFO", text=STATE_READ + "50 stations known, 0 TC changes to send")


def test_empty_table_reports_nobody(rig):
    build_lan(rig)
    d = rig.start_joined(debug=True)
    served_start_up_read(rig, d)
    assert notices(rig) == []
    assert d.lines(level="INFO", text="No state file [/var/run/evrelayd.state], nothing known from before")


N = 31
OUTAGE = 20.0        # seconds keeperd is away


class Lan:
    """N made-up stations, the even ones wired (eth0), the odd ones mesh
    stations (wlan0), each with a second MAC to change to; what the kernel
    has of them now."""

    def __init__(self, rig):
        self.rig = rig
        self.macs = [station_address(i, block=11)[0] for i in range(N)]
        self.other = [station_address(i, block=12)[0] for i in range(N)]
        self.ips = [station_address(i, block=11)[1] for i in range(N)]
        self.now = {}  # index -> MAC, for the stations present
        rig.batch([fdb(m, "eth0" if i % 2 == 0 else "wlan0") for i in range(N) for m in (self.macs[i], self.other[i])],
                  "bridge")

    def join(self, *indices):
        self.rig.batch([neigh(self.ips[i], self.macs[i]) for i in indices])
        self.now.update({i: self.macs[i] for i in indices})

    def leave(self, *indices):
        self.rig.batch([f"neigh del {self.ips[i]} dev br-lan" for i in indices])
        for i in indices:
            del self.now[i]

    def change_mac(self, *indices):
        self.rig.batch([neigh(self.ips[i], self.other[i]) for i in indices])
        self.now.update({i: self.other[i] for i in indices})

    def told(self, i, mac, status):
        """The notification that tells of station i with mac and status."""
        make = arp_change if i % 2 == 0 else mesh_event
        return make(mac, "br-lan", self.ips[i], status)

    def last_told(self):
        """What keeperd was told last of each station, by index."""
        by_ip = {ip: i for i, ip in enumerate(self.ips)}
        last = {}
        for n in notices(self.rig):
            ip = n.get("pv3") if n["notify_id"] == 34 else n.get("pv4")
            if ip in by_ip:
                last[by_ip[ip]] = n
        return last

    def wrong(self, ever_told):
        """The stations whose last notification is not their state: present,
        with the MAC they have; gone, with the MAC keeperd knew (or nothing,
        for one keeperd was never told of). {index: (got, wanted)}."""
        last = self.last_told()
        bad = {}
        for i in range(N):
            if i in self.now:
                wanted = [self.told(i, self.now[i], "NeighbourAdded")]
            else:
                wanted = [self.told(i, self.macs[i], "NeighbourDeleted")] + ([] if i in ever_told else [None])
            if last.get(i) not in wanted:
                bad[i] = (last.get(i), wanted[0])
        return bad


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_restart_during_an_outage_loses_no_station(rig, sig):
    """keeperd knows 24 stations, then goes away for 20 s; meanwhile stations
    join, leave and change MAC before the daemon ends, while it is down and
    after its new start. Once keeperd is back it gets every station's final
    state, the 5 leaves made before the restart included."""
    build_lan(rig)
    lan = Lan(rig)
    old = rig.start_joined(name="old", debug=True)
    lan.join(*range(24))
    known = [lan.told(i, lan.macs[i], "NeighbourAdded") for i in range(24)]
    assert rig.wait_for(lambda: all(n in notices(rig) for n in known), 30, 0.2), notices(rig)
    kept(rig, 24)

    rig.stop_keeperd()
    gone = time.monotonic()
    lan.leave(0, 1, 2, 3, 4)
    lan.change_mac(5, 6, 7, 8)
    lan.join(24, 25, 26)
    assert rig.wait_for(lambda: old.lines(level="ERROR", text="keeperd unreachable"), BOUND), old.output()[-2000:]
    old.signal(sig)
    assert old.wait(10) == -sig

    lan.leave(9, 10, 24)
    lan.change_mac(11, 12)
    lan.join(27, 28)
    new = rig.start_joined(name="new", debug=True)
    assert rig.wait_for(lambda: new.lines(level="INFO", text=READ), BOUND), new.output()[-2000:]
    lan.leave(13)
    lan.change_mac(14, 25)
    lan.join(29, 30)

    # The outage's length, the case's own: nothing to wait for.
    time.sleep(max(0.0, gone + OUTAGE - time.monotonic()))
    rig.start_keeperd()
    back = time.monotonic()
    ever_told = set(range(24))
    assert rig.wait_for(lambda: not lan.wrong(ever_told), 60, 0.5), \
        f"{len(lan.wrong(ever_told))} of {N} wrong: {sorted(lan.wrong(ever_told))}"
    took = time.monotonic() - back
    print(f"\n{sig.name}: {N} final states {took:.1f} s after keeperd's return, "
          f"{len(notices(rig))} notifications in all")
    assert new.lines(level="INFO", text=STATE_READ + "24 stations known, 0 TC changes to send")
    # Whatever was still queued goes out: the final picture stays.
    assert settle(lambda: len(notices(rig)), quiet=3.0, timeout=60)
    assert lan.wrong(ever_told) == {}
