"""A daemon started with no environment at all, in a folder that holds
programs named as its children: it works from /, its children get the
fixed search path, and they come from there, never from that folder (the
search of uClibc-ng's execvp without PATH begins in the working folder)."""
import os
from pathlib import Path

from topology import arp_change, build_lan, fdb, neigh, notices, station_address

FIXED_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
WAIT = 15
PLANTED = ("ubus", "brctl")


def plant(folder):
    """Programs named as the daemon's children, each leaving a file when it runs."""
    folder.mkdir()
    for name in PLANTED:
        path = folder / name
        path.write_text(f"#!/bin/sh\necho \"$@\" >>{folder}/{name}.ran\n")
        path.chmod(0o755)


def test_children_come_from_the_fixed_path(rig):
    build_lan(rig)
    folder = Path(rig.dir) / "planted"
    plant(folder)
    rig.use_shim()
    rig.put_on_fixed_path(*PLANTED)
    d = rig.start_daemon(debug=True, bare=True, cwd=folder)
    mac, ip = station_address(0)
    rig.sh(f"bridge {fdb(mac)} && ip {neigh(ip, mac)}")
    assert rig.wait_for(lambda: arp_change(mac, "br-lan", ip) in notices(rig), WAIT), \
        (list(folder.glob("*.ran")), d.output()[-2000:])
    assert list(folder.glob("*.ran")) == []
    assert {e["prog"] for e in rig.events()} >= set(PLANTED)
    assert {e["path"] for e in rig.events()} == {FIXED_PATH}
    assert os.readlink(f"/proc/{d.pid}/cwd") == "/"
    assert d.lines(level="ERROR") == []
