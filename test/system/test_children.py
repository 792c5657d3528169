"""The daemon's children: a listing or a mesh script that hangs costs at
most its bound and is killed with its process group, after which the
stations that queued meanwhile are all reported; a ubus client that hangs
holds back no other notification, and its own is sent again once it is
killed. A stop takes every child with it. A child that cannot be started is
said, with errno, and so is a mesh script the shell cannot run. Whatever a
launcher left of SIGCHLD (blocked, ignored), each child's end is seen at
once.
"""
import os
import re
import shlex
import signal
import subprocess
import time
from pathlib import Path

import pytest
from rig import PYTHON, daemon_binary, in_loop, wait_for, wchan
from topology import arp_change, build_lan, fdb, mesh_event, neigh, notices, station_address

N = 10
MESH = "/opt/tessera/scripts/get_sta_mac_from_slave.sh"
# Hangs at its first run, with a grandchild in its group.
HANG_ONCE = Path(__file__).resolve().parent / "standins" / "hang-once.sh"


class StandInHangs:
    """The stand-in at path hangs at its first run (hang-once.sh), leaving a
    grandchild in its process group."""

    def __init__(self, path):
        self.path = path

    def arm(self, rig):
        rig.sh(f"mv {self.path} {self.path}.real && cp {HANG_ONCE} {self.path}")

    def began(self, rig):
        """Waits for the hang; when it began."""
        assert rig.wait_for(lambda: rig.sh("cat /opt/hung/began", check=False).stdout, 15)
        return float(rig.sh("cat /opt/hung/began").stdout)

    def left(self, rig):
        """A process of the hung child's group, which must end with it."""
        return int(rig.sh("cat /opt/hung/sleeper").stdout)


class BusHangs:
    """The real client blocks on a stopped ubusd, reading the bus's greeting;
    the shim tells when it began and its pid. Once it is blocked there, a
    fresh ubusd takes the socket's path and keeperd registers on it, so that
    every later call goes through while the first stays hung."""

    def arm(self, rig):
        rig.use_shim()
        rig.stop_ubusd()

    def began(self, rig):
        assert rig.wait_for(lambda: rig.events("ubus"), 15)
        self.hung = rig.events("ubus")[0]
        assert rig.wait_for(lambda: wchan(self.hung["pid"]) == "unix_stream_read_generic", 15), \
            wchan(self.hung["pid"])
        rig.start_ubusd()
        rig.start_keeperd()
        return self.hung["time"]

    def left(self, rig):
        return self.hung["pid"]


# The children that may hang: how one hangs, its bound in seconds, the
# command its line names, and whether the stations made meanwhile wait for
# it (a listing answers them) or not (the mesh script only follows them).
HANGS = {
    "mesh script": (StandInHangs(MESH), 30, MESH, False),
    "brctl": (StandInHangs("/opt/evr-bin/brctl"), 10, "brctl showmacs br-lan", True),
}


@pytest.mark.parametrize("hang, bound, command, holds", HANGS.values(), ids=HANGS)
def test_hanging_child_costs_its_bound_at_most(rig, hang, bound, command, holds):
    """A hung mesh script holds nothing back: the stations made while it
    hangs go out as if it were not there; a hung listing holds back the
    stations it answers until its bound, and no others."""
    build_lan(rig)
    stations = [station_address(i, block=7) for i in range(N)]
    rig.batch([fdb(mac) for mac, _ in stations], "bridge")
    hang.arm(rig)
    d = rig.start_joined(debug=True)
    rig.sh("ip " + neigh(stations[0][1], stations[0][0]))
    began = hang.began(rig)
    made = time.time()
    rig.batch([neigh(ip, mac) for mac, ip in stations[1:]])

    wanted = [arp_change(mac, "br-lan", ip) for mac, ip in stations]
    assert rig.wait_for(lambda: all(n in notices(rig) for n in wanted[1:]), bound + 30, 0.2), notices(rig)
    took = max(r["time"] for r in rig.received() if r["msg"] in wanted[1:]) - made
    print(f"\n{command}: hung; the stations made meanwhile reported {took:.1f} s after they were made "
          f"(bound {bound} s)")
    if holds:
        assert bound - 1 <= took <= bound + 5
    else:
        # Due a second after they were made.
        assert took <= 1 + 3
    killed = f"[{command}] did not end within {bound} s, killed\n"
    assert rig.wait_for(lambda: d.lines(level="ERROR", text=killed), bound + 15), d.output()[-2000:]
    assert time.time() - began >= bound - 1
    left = hang.left(rig)
    assert rig.wait_for(lambda: not os.path.exists(f"/proc/{left}"), 10), "its process group lives on"
    assert rig.wait_for(lambda: wanted[0] in notices(rig), 30, 0.2), notices(rig)


def test_slow_listing_mesh_script_follows_the_delivery(rig):
    """A listing that takes 5 s holds the loop nowhere: the mesh script of a
    mesh station's report starts once its notification reached keeperd."""
    build_lan(rig)
    mac, ip = station_address(0, block=12)
    rig.sh(f"bridge {fdb(mac, 'wlan0')}")
    rig.sh("mv /opt/evr-bin/brctl /opt/evr-bin/brctl.real && cat >/opt/evr-bin/brctl <<'EOF'\n"
           "#!/bin/sh\nsleep 5\nexec \"$0.real\" \"$@\"\nEOF\nchmod 755 /opt/evr-bin/brctl")
    rig.start_joined(debug=True)
    rig.sh("ip " + neigh(ip, mac))
    wanted = mesh_event(mac, "br-lan", ip)
    assert rig.wait_for(lambda: rig.events("mesh") and wanted in notices(rig), 30, 0.2), notices(rig)
    [told] = [r for r in rig.received() if r["msg"] == wanted]
    [script] = rig.events("mesh")
    print(f"\nlisting of 5 s: mesh script {script['time'] - told['time']:.3f} s after keeperd got the report")
    assert script["time"] >= told["time"]


def test_hung_client_holds_back_nothing_and_is_sent_again(rig):
    """The other stations' notifications go out on clients of their own
    meanwhile; the hung one is killed at its bound, kept, and sent again."""
    build_lan(rig)
    stations = [station_address(i, block=7) for i in range(N)]
    rig.batch([fdb(mac) for mac, _ in stations], "bridge")
    hang = BusHangs()
    hang.arm(rig)
    d = rig.start_joined(debug=True)
    rig.sh("ip " + neigh(stations[0][1], stations[0][0]))
    began = hang.began(rig)
    rig.batch([neigh(ip, mac) for mac, ip in stations[1:]])

    others = [arp_change(mac, "br-lan", ip) for mac, ip in stations[1:]]
    assert rig.wait_for(lambda: all(n in notices(rig) for n in others), 30, 0.2), notices(rig)
    took = max(r["time"] for r in rig.received() if r["msg"] in others) - began
    print(f"\nubus hung: the other {len(others)} stations reported {took:.1f} s after it began")
    assert took < 30

    # The kill is said by the outage's one line.
    unreachable = "keeperd unreachable (ubus killed at its bound), notifications are kept"
    assert rig.wait_for(lambda: d.lines(level="ERROR", text=unreachable), 50), d.output()[-2000:]
    assert rig.wait_for(lambda: not os.path.exists(f"/proc/{hang.left(rig)}"), 10), "the hung client lives on"
    assert len(d.lines(level="ERROR")) == 1, d.lines(level="ERROR")
    first = arp_change(stations[0][0], "br-lan", stations[0][1])
    assert rig.wait_for(lambda: first in notices(rig), 15), notices(rig)
    [sent] = [r for r in rig.received() if r["msg"] == first]
    assert sent["time"] - began >= 34
    assert rig.wait_for(lambda: d.lines(level="NOTICE", text="notifications delivered late"), 10)
    back = d.lines(level="NOTICE", text="keeperd reached again after ")[0].text
    assert back.endswith(", notifications delivered late: 1\n")
    # From the hung client's call on, not from its kill.
    assert float(re.search(r"after ([\d.]+) s", back).group(1)) >= 34


def group_left(pgid):
    """The processes of that process group."""
    found = []
    for p in Path("/proc").iterdir():
        try:
            if p.name.isdigit() and int((p / "stat").read_text().rsplit(")", 1)[1].split()[2]) == pgid:
                found.append(int(p.name))
        except (OSError, IndexError, ValueError):
            pass
    return found


class BusHung:
    """The real client blocked on a stopped ubusd: its group is its own."""

    def arm(self, rig):
        rig.use_shim()
        rig.stop_ubusd()

    def group(self, rig):
        assert rig.wait_for(lambda: rig.events("ubus"), 15)
        pid = rig.events("ubus")[0]["pid"]
        assert rig.wait_for(lambda: wchan(pid) == "unix_stream_read_generic", 15), wchan(pid)
        return os.getpgid(pid)


class StandInHung(StandInHangs):
    def group(self, rig):
        self.began(rig)
        return os.getpgid(self.left(rig))


# What hangs when the stop comes.
HUNG = {"ubus": BusHung(), "mesh script": StandInHung(MESH), "brctl": StandInHung("/opt/evr-bin/brctl")}
# The stop, and what the daemon inherited: a shell's background job starts
# with SIGINT and SIGQUIT ignored.
INHERITED_IGNORED = ("bash", "-c", 'trap "" INT QUIT; exec "$@"', "job")
STOPS = {"SIGTERM": (signal.SIGTERM, ()), "SIGINT, inherited as ignored": (signal.SIGINT, INHERITED_IGNORED)}


@pytest.mark.parametrize("hung", HUNG.values(), ids=HUNG)
@pytest.mark.parametrize("sig, prefix", STOPS.values(), ids=STOPS)
def test_stop_takes_the_hung_child_with_it(rig, hung, sig, prefix):
    build_lan(rig)
    mac, ip = station_address(0, block=9)
    rig.sh(f"bridge {fdb(mac, 'wlan0')}")
    hung.arm(rig)
    d = rig.start_joined(debug=True, prefix=prefix)
    rig.sh("ip " + neigh(ip, mac))
    group = hung.group(rig)
    assert group_left(group)
    d.signal(sig)
    # Ended as the signal's default ends a process, once its child was reaped.
    assert d.wait(10) == -sig
    assert wait_for(lambda: not group_left(group), 2), group_left(group)


def test_script_that_cannot_run_is_said(rig):
    build_lan(rig)
    mac, ip = station_address(0, block=10)
    rig.sh(f"bridge {fdb(mac, 'wlan0')} && chmod 644 {MESH}")
    d = rig.start_joined(debug=True)
    rig.sh("ip " + neigh(ip, mac))
    said = f"[{MESH}] could not be run, sh exited with status 126\n"
    assert rig.wait_for(lambda: d.lines(level="ERROR", text=said), 15), d.output()[-2000:]
    assert [x.func for x in d.lines(level="ERROR")] == ["evrelayd_startMeshScript"]


def reachable_copy(rig, binary):
    """The daemon and the libraries its run path names (the musl build's
    libnl) copied into the rig's own /opt, with the environment that finds
    them there: an unprivileged user cannot reach a clone under a 0700 home,
    nor the test's 0700 directory."""
    rig.sh(f"mkdir -p /opt/nobody/lib && install -m 755 {shlex.quote(binary)} /opt/nobody/")
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    for paths in re.findall(r"Library (?:runpath|rpath): \[(.*)\]", dynamic):
        for d in paths.split(":"):
            rig.sh(f"cp -a {shlex.quote(d)}/*.so* /opt/nobody/lib/")
    return f"/opt/nobody/{os.path.basename(binary)}", {"LD_LIBRARY_PATH": "/opt/nobody/lib"}


def test_child_that_cannot_start_is_said(rig):
    """As an unprivileged user allowed one process, nothing can be started."""
    build_lan(rig)
    mac, ip = station_address(0, block=8)
    rig.sh(f"bridge {fdb(mac)}")
    binary, env = reachable_copy(rig, daemon_binary(debug=True))
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "prlimit", "--nproc=1"]
    d = rig.start_joined(binary=binary, env=env, prefix=as_nobody)
    rig.sh("ip " + neigh(ip, mac))
    lines = [f"Error {code}: Unable to start [{what}]\n" for code in (11,)
             for what in ("brctl showmacs br-lan", "ubus call keeperd notify", MESH)]
    assert rig.wait_for(lambda: all(d.lines(level="ERROR", text=x) for x in lines), 15), \
        [x.text for x in d.lines(level="ERROR")]
    assert rig.events() == [] and rig.received() == []
    # The listing that could not be had: the pipelines' lines, eth0 and foreign.
    assert re.search(r"popen failed with \[brctl showmacs br-lan \| grep eth0 \| grep " + mac, d.output())
    assert d.lines(text="notify NOTIFY_ARP_CHANGE to keeperd")


# What a launcher leaves of SIGCHLD before it execs the daemon.
SIGCHLD_LEFT = {"SIGCHLD blocked": "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})",
                "SIGCHLD ignored": "signal.signal(signal.SIGCHLD, signal.SIG_IGN)"}
# Well under the bounds of the listing (10 s), the mesh script (30 s) and the client (35 s).
PROMPT = 5.0


@pytest.mark.parametrize("left", SIGCHLD_LEFT.values(), ids=SIGCHLD_LEFT)
def test_children_seen_ending_whatever_sigchld_was(rig, left):
    """A mesh station joins, then changes its MAC as soon as keeperd has it:
    a listing, a client, the mesh script, a listing and a client again, each
    started (or keeperd's receipt) within seconds of the one before. A
    child whose end the daemon does not see holds the next step to its
    bound."""
    build_lan(rig)
    rig.use_shim()
    (mac, ip), (other, _) = station_address(0, block=13), station_address(1, block=13)
    rig.batch([fdb(m, "wlan0") for m in (mac, other)], "bridge")
    launcher = (PYTHON, "-c", f"import os, signal, sys; {left}; os.execv(sys.argv[1], sys.argv[1:])")
    d = rig.start_joined(debug=True, prefix=launcher)
    assert rig.wait_for(lambda: in_loop(d.pid), 10)
    chld = 1 << (signal.SIGCHLD - 1)
    status = d.status()
    assert not int(status["SigBlk"], 16) & chld and int(status["SigCgt"], 16) & chld, status

    since = time.time()
    rig.sh("ip " + neigh(ip, mac))
    first = mesh_event(mac, "br-lan", ip)
    assert rig.wait_for(lambda: first in notices(rig), 15), d.output()[-2000:]
    changed = time.time()
    rig.sh("ip " + neigh(ip, other))
    second = mesh_event(other, "br-lan", ip)
    assert rig.wait_for(lambda: second in notices(rig), 60), d.output()[-2000:]
    until = [r["time"] for r in rig.received() if r["msg"] == second][0]

    steps = sorted([(e["time"], e["prog"]) for e in rig.events() if since <= e["time"] <= until]
                   + [(r["time"], "keeperd") for r in rig.received(since) if r["time"] <= until]
                   + [(since, "join"), (changed, "new MAC")])
    gaps = [(round(b[0] - a[0], 2), a[1], b[1]) for a, b in zip(steps, steps[1:])]
    print(f"\n{left}: longest step {max(gaps)}")
    assert [p for _, p in steps].count("brctl") >= 2 and {"ubus", "mesh"} <= {p for _, p in steps}, steps
    assert max(g for g, _, _ in gaps) < PROMPT, gaps
    assert not d.lines(level="ERROR"), d.lines(level="ERROR")
