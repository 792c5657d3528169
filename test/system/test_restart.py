"""A restarted daemon reports who is there: the stations of the kernel's
neighbour table at its start, each once, within seconds. Stations that left
while it was down cannot be known, and are not reported. Run with -s to see
the figures.
"""
import re
import signal
import time

from rig import in_loop
from topology import arp_change, build_lan, fdb, neigh, notices, station_address

BOUND = 10.0
READ = "Start-up read of the neighbour table queued "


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


def test_restart_reports_present_stations(rig):
    build_lan(rig)
    stations = [station_address(i, block=6) for i in range(60)]
    first, gone, new = stations[:50], stations[:10], stations[50:]
    rig.batch([fdb(mac) for mac, _ in stations], "bridge")
    rig.batch([neigh(ip, mac) for mac, ip in first])
    old = rig.start_joined(name="old")
    everyone = [arp_change(mac, "br-lan", ip) for mac, ip in first]
    assert rig.wait_for(lambda: all(n in notices(rig) for n in everyone), 30, 0.2), "not all reported at start"

    old.signal(signal.SIGKILL)
    old.wait()
    rig.batch([f"neigh del {ip} dev br-lan" for _, ip in gone] + [neigh(ip, mac) for mac, ip in new])
    before = len(notices(rig))
    t = time.monotonic()
    d = rig.start_joined(name="new", debug=True)
    present = [arp_change(mac, "br-lan", ip) for mac, ip in first[10:] + new]
    assert rig.wait_for(lambda: all(n in notices(rig)[before:] for n in present), BOUND, 0.2), \
        f"{len(notices(rig)[before:])} of {len(present)} present stations reported within {BOUND} s"
    took = time.monotonic() - t
    queued = served_start_up_read(rig, d)
    print(f"\nrestart: {len(present)} present stations reported in {took:.1f} s ({queued} entries read)")
    got = notices(rig)[before:]
    assert sorted(map(str, got)) == sorted(map(str, present)), "each present station once, no other"


def test_empty_table_reports_nobody(rig):
    build_lan(rig)
    d = rig.start_joined(debug=True)
    served_start_up_read(rig, d)
    assert notices(rig) == []
