"""The daemon's children: one that hangs costs at most its bound and is
killed with its process group, after which the stations that queued
meanwhile are all reported; one that cannot be started is said, with errno.
"""
import os
import re
from pathlib import Path

import pytest
from topology import arp_change, build_lan, fdb, neigh, notices, station_address

N = 10
MESH = "/opt/tessera/scripts/get_sta_mac_from_slave.sh"
# The stand-in that hangs, its bound in seconds, the command its line names.
HANGS = {
    "ubus": ("/opt/evr-bin/ubus", 35, "ubus call keeperd notify"),
    "mesh script": (MESH, 30, MESH),
    "brctl": ("/opt/evr-bin/brctl", 10, "brctl showmacs br-lan"),
}
# Hangs at its first run, with a grandchild in its group.
HANG_ONCE = Path(__file__).resolve().parent / "standins" / "hang-once.sh"


@pytest.mark.parametrize("path, bound, command", HANGS.values(), ids=HANGS)
def test_hanging_child_costs_its_bound(rig, path, bound, command):
    build_lan(rig)
    stations = [station_address(i, block=7) for i in range(N)]
    rig.batch([fdb(mac) for mac, _ in stations], "bridge")
    rig.sh(f"mv {path} {path}.real && cp {HANG_ONCE} {path}")
    d = rig.start_joined(debug=True)
    rig.sh("ip " + neigh(stations[0][1], stations[0][0]))
    assert rig.wait_for(lambda: rig.sh("cat /opt/hung/began", check=False).stdout, 15), d.output()[-2000:]
    began = float(rig.sh("cat /opt/hung/began").stdout)
    rig.batch([neigh(ip, mac) for mac, ip in stations[1:]])

    killed = f"[{command}] did not end within {bound} s, killed\n"
    assert rig.wait_for(lambda: d.lines(level="ERROR", text=killed), bound + 15), d.output()[-2000:]
    after = [e["time"] for e in rig.events() if e["time"] > began]
    assert rig.wait_for(lambda: [e for e in rig.events() if e["time"] > began], 15)
    took = min(e["time"] for e in rig.events() if e["time"] > began) - began
    print(f"\n{command}: hung, killed, the next child {took:.1f} s after it began (bound {bound} s)")
    assert bound - 1 <= took <= bound + 5, after
    sleeper = int(rig.sh("cat /opt/hung/sleeper").stdout)
    assert rig.wait_for(lambda: not os.path.exists(f"/proc/{sleeper}"), 10), "its process group lives on"

    # The hung report itself is lost when ubus hung; every other one goes out.
    wanted = [arp_change(mac, "br-lan", ip) for mac, ip in stations[1 if path.endswith("ubus") else 0:]]
    assert rig.wait_for(lambda: all(n in notices(rig) for n in wanted), 30, 0.2), notices(rig)


def test_child_that_cannot_start_is_said(rig):
    """As an unprivileged user allowed one process, nothing can be started."""
    build_lan(rig)
    mac, ip = station_address(0, block=8)
    rig.sh(f"bridge {fdb(mac)}")
    d = rig.start_joined(debug=True, prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "prlimit", "--nproc=1"])
    rig.sh("ip " + neigh(ip, mac))
    lines = [f"Error {code}: Unable to start [{what}]\n" for code in (11,)
             for what in ("brctl showmacs br-lan", "ubus call keeperd notify", MESH)]
    assert rig.wait_for(lambda: all(d.lines(level="ERROR", text=x) for x in lines), 15), \
        [x.text for x in d.lines(level="ERROR")]
    assert rig.events() == []
    # The listing that could not be had: the pipelines' lines, eth0 and foreign.
    assert re.search(r"popen failed with \[brctl showmacs br-lan \| grep eth0 \| grep " + mac, d.output())
    assert d.lines(text="notify NOTIFY_ARP_CHANGE to keeperd")
