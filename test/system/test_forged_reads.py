"""Datagrams that another root process sends to the daemon's sockets while
it reads the neighbour table neither end nor shorten the read: at start-up,
and in a resync after an overrun, every entry of a table of 3,000 is read.

A read goes a step at a time, as the station queue has room; the tests hold
it between two steps by stopping ubusd (the clients then wait, and the
queue with them), so that the forged datagrams wait on the read's own
socket, the short-lived routing socket of the dump, behind the kernel's next
datagram. The fixtures build on each other, on one daemon.
"""
import signal
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
from nlmsgs import RTM_NEWNEIGH, nlmsg
from rig import PYTHON, netlink_rows
from topology import mesh_event, neigh, notices

HERE = Path(__file__).resolve().parent
N = 3000
# Stations that get a new MAC while the daemon is stopped: more than a step
# takes, so that the resync's read waits for the queue too.
MOVED = [i for i in range(N) if i % 5]
# Changes of WAN neighbours that overrun the routing socket meanwhile.
WAN_CHANGES = 6000
WAIT = 120
# A bare header, as short as a netlink datagram gets.
FORGED = nlmsg(RTM_NEWNEIGH, b"")


def address(i):
    return f"192.168.{1 + i // 250}.{1 + i % 250}"


def macs(prefix):
    return {address(i): f"02:00:00:{prefix}:{i >> 8:02x}:{i & 0xff:02x}" for i in range(N)}


def dump_port(rig, d):
    """The port id of the daemon's dump socket: its routing socket of no group."""
    rows = [r for r in netlink_rows(d.pid, 0) or [] if int(r[3], 16) == 0]
    return int(rows[0][2]) if rows else None


def forge_during_read(rig, d):
    """Once the read waits between two steps, datagrams to every netlink
    socket of the daemon; the port id of the dump socket they reached."""
    assert rig.wait_for(lambda: dump_port(rig, d), WAIT, 0.01), d.output()[-2000:]
    port = dump_port(rig, d)
    for protocol in (0, 16):
        rig.sh(f"{PYTHON} {HERE}/forge.py {d.pid} {protocol} {FORGED.hex()}")
    # Still the same read: the datagram waits on its socket.
    assert dump_port(rig, d) == port
    return port


def wait_final(rig, final):
    """Waits until keeperd's last word on every station is final's; the
    stations where it is not."""
    def wrong():
        last = {n["pv4"]: n for n in notices(rig) if n.get("notify_id") == 173}
        return [ip for ip, mac in final.items() if last.get(ip) != mesh_event(mac, "br-lan", ip)]
    rig.wait_for(lambda: not wrong(), WAIT, 0.5)
    return wrong()


def read_line(d, what):
    return [x.text for x in d.lines(level="INFO", text=f"{what} of the neighbour table queued")]


@pytest.fixture(scope="class")
def startup(class_rig):
    """The table made, ubusd stopped, the daemon started: its read waits
    after its first step, forged datagrams arrive, ubusd goes on."""
    rig = class_rig
    rig.sh("ip link add br-lan type bridge && ip addr add 192.168.0.1/20 dev br-lan && ip link set br-lan up "
           "&& ip link add eth1 type veth peer name wan-p && ip addr add 10.0.0.1/24 dev eth1 "
           "&& ip link set wan-p up && ip link set eth1 up")
    first = macs("09")
    rig.batch([neigh(ip, mac) for ip, mac in first.items()])
    rig.stop_ubusd()
    # Not start_joined: the dump socket may be the first routing socket it finds.
    d = rig.start_daemon(debug=True)
    port = forge_during_read(rig, d)
    rig.cont_ubusd()
    wrong = wait_final(rig, first)
    return SimpleNamespace(rig=rig, d=d, first=first, port=port, wrong=wrong)


@pytest.fixture(scope="class")
def resync(startup):
    """Stopped, the daemon misses 2,400 new MACs behind an overrun; resumed
    with ubusd stopped, its resync waits after its first step, forged
    datagrams arrive, ubusd goes on."""
    rig, d = startup.rig, startup.d
    final = dict(startup.first)
    moved = macs("0a")
    final.update({address(i): moved[address(i)] for i in MOVED})
    d.signal(signal.SIGSTOP)
    wan = [neigh(f"10.0.0.{2 + k % 200}", f"02:00:0b:00:00:{k % 200:02x}", "stale" if k // 200 % 2 else "permanent",
                 "eth1") for k in range(WAN_CHANGES)]
    rig.batch(wan + [neigh(address(i), moved[address(i)]) for i in MOVED])
    rig.stop_ubusd()
    t = time.time()
    d.signal(signal.SIGCONT)
    port = forge_during_read(rig, d)
    rig.cont_ubusd()
    wrong = wait_final(rig, final)
    return SimpleNamespace(rig=rig, d=d, final=final, t=t, port=port, wrong=wrong)


class TestForgedDuringReads:
    def test_startup_read_had_forged_datagrams(self, startup):
        assert startup.port is not None
        assert startup.d.lines(level="WARNING", text="only the kernel's are handled")

    def test_startup_read_took_the_whole_table(self, startup):
        assert read_line(startup.d, "Start-up read") == [f"Start-up read of the neighbour table queued {N} changes, "
                                                         "0 dropped\n"]

    def test_startup_every_station_told(self, startup):
        assert startup.wrong == [], f"{len(startup.wrong)} of {N} stations not told"

    def test_resync_after_the_overrun(self, resync):
        assert resync.d.lines(level="ERROR", text="Route Socket receive buffer overrun")
        assert resync.port is not None

    def test_resync_took_the_whole_table(self, resync):
        lines = read_line(resync.d, "Resync")
        assert lines and all(line.endswith(" 0 dropped\n") for line in lines), lines

    def test_resync_every_final_state(self, resync):
        assert resync.wrong == [], f"{len(resync.wrong)} of {N} final states wrong"

    def test_resync_deleted_no_station(self, resync):
        deleted = [n for n in notices(resync.rig, resync.t) if "NeighbourDeleted" in n.values()]
        assert deleted == [], f"{len(deleted)} stations reported deleted while present"
