"""A burst of station changes while the daemon is busy: none may be lost.

A daemon that does not read for a while (here it is stopped while 160
stations appear, then resumed) finds the burst waiting in its routing
socket's receive buffer; every station must be reported.
Two plain listeners show what a socket with a small or the default buffer
keeps of the same burst. The cases check one burst; the ubus client runs
behind the rig's recording shim, so that every child's descriptors are seen.
Run with -s to see the figures.
"""
import signal
import subprocess
from pathlib import Path
from types import SimpleNamespace

import pytest
from rig import PYTHON, netlink_row, netlink_rows, ss_rcvbuf
from topology import arp_change, build_lan, fdb, neigh, notices, station_address

N = 160
HERE = Path(__file__).resolve().parent

# Two plain listeners of the neighbour group (listener.py).
LISTENER = HERE / "listener.py"


def rcvbuf(rig, row):
    """sk_rcvbuf (ss: skmem rb) of the socket of that row."""
    return ss_rcvbuf(rig.sh("ss -f netlink -m -n").stdout, row)


@pytest.fixture(scope="class")
def burst(class_rig):
    """The burst made while the daemon is stopped, and what came of it."""
    rig = class_rig
    build_lan(rig)
    stations = [station_address(i) for i in range(N)]
    # Wired stations: their forwarding entries exist before the daemon starts.
    rig.batch([fdb(m) for m, _ in stations], "bridge")
    rig.use_shim()
    d = rig.start_joined()
    listener = subprocess.Popen(["nsenter", "-t", str(rig.holder), "-n", "-m", "--", PYTHON, str(LISTENER)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert listener.stdout.readline() == "ready\n"
    # The start-up's read of the table done: its socket, of the same
    # protocol, is closed, and the routing socket's row is the one left.
    assert rig.wait_for(lambda: len(netlink_rows(d.pid) or []) == 1)

    d.signal(signal.SIGSTOP)
    # The kernel queues each message before ip's request returns.
    rig.batch([neigh(ip, m) for m, ip in stations])
    row = netlink_row(d.pid)
    route_buf, queued, drops = rcvbuf(rig, row), int(row[4]), int(row[8])
    # The controller socket, the one generic netlink socket in a group here,
    # keeps the buffer libnl's nl_connect gives every socket.
    libnl_buf = rcvbuf(rig, next(r for r in netlink_rows(d.pid, 16) if int(r[3], 16)))
    d.signal(signal.SIGCONT)
    out, _ = listener.communicate("go\n", timeout=30)
    small, default = [x.split() for x in out.splitlines()]

    wanted = {ip: m for m, ip in stations}

    def reported():
        found = {}
        for n in notices(rig):
            if n.get("pv3") in wanted:
                found.setdefault(n["pv3"], []).append(n)
        return found

    rig.wait_for(lambda: len(reported()) == N, timeout=N * 1.5 + 60, interval=1)
    found = reported()
    print(f"\nburst: {N} changes made while stopped, {len(found)} reported; routing socket rcvbuf {route_buf} bytes "
          f"(libnl's own, as on the controller socket: {libnl_buf}), "
          f"{queued} bytes queued ({queued // N} per message), {drops} drops"
          f"\nplain listener, 32 KiB asked (rcvbuf {small[0]}): kept {small[1]} of {N}, overrun {small[2]}"
          f"\nplain listener, default (rcvbuf {default[0]}): kept {default[1]} of {N}, overrun {default[2]}")
    return SimpleNamespace(rig=rig, wanted=wanted, found=found, drops=drops)


class TestBurst:
    def test_every_station_reported_once(self, burst):
        assert len(burst.found) == N
        for ip, got in burst.found.items():
            assert got == [arp_change(burst.wanted[ip], "br-lan", ip)]

    def test_no_drops(self, burst):
        assert burst.drops == 0

    def test_children_inherit_only_the_standard_descriptors(self, burst):
        assert [e for e in burst.rig.events() if list(e["fds"]) != ["0", "1", "2"]] == []

    def test_no_loss_logged(self, burst):
        assert not [r for r in burst.rig.syslog() if "routing events were lost" in r["msg"]]
