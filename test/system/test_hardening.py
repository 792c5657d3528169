"""Faults from outside that must not stop or fool the daemon: messages sent
straight to its sockets by another root process, a stalled syslog reader,
closed standard descriptors and a console pipe whose reader has gone."""
import json
import os
import re
import signal
import socket
import time
from pathlib import Path

from nlmsgs import RTM_NEWNEIGH, multipath_route, tc
from nlmsgs import neigh as neigh_message
from rig import PYTHON, SANITIZED
from topology import build_lan, link, neigh, notices

HERE = Path(__file__).resolve().parent
WAIT = 15
RECORD = re.compile(r"<\d+>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d [\w.-]+: evrelayd\{[^,]+, \d+\}:")


def start(rig, **kw):
    d = rig.start_daemon(debug=True, **kw)
    assert rig.wait_for(lambda: "WARNING!! Returned MCAST" in json.dumps(rig.syslog()), WAIT), d.output()
    return d


def forge(rig, d, protocol, datagram):
    """Sends datagram to each of the daemon's sockets of that protocol; the sender's port id."""
    r = rig.sh(f"{PYTHON} {HERE}/forge.py {d.pid} {protocol} {datagram.hex()}")
    return int(r.stdout)


def report_of(rig, mac):
    """Waits for the notification naming mac."""
    return rig.wait_for(lambda: [n for n in notices(rig) if mac in n.values()], WAIT)


def station(rig, n):
    """A neighbour entry on br-lan made by the kernel: its message comes from port id 0."""
    mac = f"02:00:00:00:10:{n:02x}"
    rig.sh("ip " + neigh(f"192.168.1.{n}", mac))
    return mac


def rss_kib(d):
    return int(d.status()["VmRSS"].split()[0])


def test_forged_messages_are_dropped_with_a_warning(rig):
    build_lan(rig)
    d = start(rig)
    # Both would be relayed had the kernel sent them: a well-formed TC change,
    # and a LAN station (the header even claims port id 0).
    tc_from = forge(rig, d, 16, tc(1, 1, 0, 7))
    time.sleep(1.2)  # the next warning is due only a second later
    mac = bytes.fromhex("0200000010aa")
    neigh_from = forge(rig, d, 0, neigh_message(RTM_NEWNEIGH, socket.AF_INET, link(rig, "br-lan")["ifindex"],
                                                bytes([192, 168, 1, 170]), mac))
    assert rig.wait_for(lambda: len(d.lines(level="WARNING")) == 2, WAIT), d.output()
    # One line per forger: a second forged message within the second is only counted.
    warned = [(x.func, re.sub(r"\(\d+ so far\)", "(N so far)", x.text)) for x in d.lines(level="WARNING")]
    assert warned == [
        ("evrelayd_checkSender", f"Dropped a message from port id {p}: only the kernel's are handled (N so far)\n")
        for p in (tc_from, neigh_from)]
    # The listener files each record a moment after the daemon sent it.
    assert rig.wait_for(lambda: len([r for r in rig.syslog() if r["priority"] == 4]) == 2, WAIT), rig.syslog()
    warnings = [r for r in rig.syslog() if r["priority"] == 4]
    assert [r["msg"].split(":", 1)[1] for r in warnings] == [x.text for x in d.lines(level="WARNING")]
    # The kernel's next station is still reported; the forged ones never were.
    assert report_of(rig, station(rig, 60))
    assert not d.lines(func="evrelayd_parsePpaEvent")
    assert not d.lines(text="02:00:00:00:10:aa")
    assert [n["notify_id"] for n in notices(rig)] == [173]


def test_multipath_routes_cost_no_memory(rig):
    build_lan(rig)
    d = start(rig)
    before = rss_kib(d)
    for length in (0, 9):
        forge(rig, d, 0, multipath_route(length))
    assert rig.wait_for(lambda: len(d.lines(func="evrelayd_checkSender")) == 1, WAIT), d.output()
    assert report_of(rig, station(rig, 61))
    after = rss_kib(d)
    # The sanitizers' shadow memory alone is more than 8 MiB: there only growth counts.
    assert (after - before if SANITIZED else after) < 8 * 1024, (before, after)


def test_stalled_syslog_reader_stops_no_station(rig):
    # br-lan without address: every station then gives one ERROR line (the
    # subnet test has no bridge address), the default build's only output.
    rig.sh("ip link add br-lan type bridge && ip link set br-lan up")
    d = rig.start_daemon()
    assert rig.wait_for(lambda: len(rig.syslog()) == 2, WAIT), rig.syslog()

    def run(first, count):
        t = time.monotonic()
        macs = [station(rig, n) for n in range(first, first + count)]
        assert rig.wait_for(lambda: all(any(m in n.values() for n in notices(rig)) for m in macs),
                            30 + 5 * count), (len(notices(rig)), count)
        return time.monotonic() - t

    per_station = run(10, 3) / 3
    reader = rig.syslogd_pid()
    seen = len(rig.syslog())
    os.kill(reader, signal.SIGSTOP)
    try:
        took = run(20, 30)
    finally:
        os.kill(reader, signal.SIGCONT)
    assert took < 1.5 * 30 * per_station + 10, (took, per_station)

    def filed():
        """Whether the reader has filed everything its queue held."""
        before = len(rig.syslog())
        time.sleep(0.5)
        return before > seen and len(rig.syslog()) == before

    assert rig.wait_for(filed, WAIT), (seen, rig.syslog()[-3:], Path(f"/proc/{reader}/stat").read_text())
    kept = [r for r in rig.syslog()[seen:] if "Netmask is NULL" in r["msg"]]
    assert 0 < len(kept) < 30
    # The drop line follows the next record that the reader takes.
    run(60, 1)
    assert rig.wait_for(lambda: any("dropped" in r["msg"] for r in rig.syslog()), WAIT), rig.syslog()[-3:]
    last = rig.syslog()[-2:]
    assert "Netmask is NULL" in last[0]["msg"]
    assert (last[1]["priority"], last[1]["facility"], last[1]["ident"]) == (4, 3, "evrelayd")
    assert re.fullmatch(r"evrelayd\{evrelayd_log, \d+\}:(\d+) syslog records dropped while the log reader took none\n",
                        last[1]["msg"]).group(1) == str(30 - len(kept))
    assert d.output() == ""


def test_closed_standard_descriptors_put_no_console_text_on_syslog(rig):
    build_lan(rig)
    d = start(rig, prefix=("sh", "-c", 'exec "$0" <&- >&- 2>&-'))
    assert report_of(rig, station(rig, 62))
    assert [os.readlink(f"/proc/{d.pid}/fd/{fd}") for fd in (0, 1, 2)] == ["/dev/null"] * 3
    assert rig.wait_for(lambda: any("02:00:00:00:10:3e" in r["msg"] for r in rig.syslog()), WAIT)
    records = rig.syslog()
    bad = [r["raw"] for r in records if not RECORD.match(r["raw"]) or "\x1b[" in r["raw"]]
    assert bad == []


def test_broken_console_pipe_is_no_end(rig):
    build_lan(rig)
    # The shim records the ignored signals of the ubus client too.
    rig.use_shim()
    r, w = os.pipe()
    os.close(r)
    try:
        d = start(rig, stdout=w)
    finally:
        os.close(w)
    assert report_of(rig, station(rig, 63))
    assert d.proc.poll() is None
    assert int(d.status()["SigCgt"], 16) & (1 << (signal.SIGPIPE - 1))
    # exec resets the handler: the children start with SIGPIPE at its default.
    assert rig.events("ubus") and all(not e["sigign"] & (1 << (signal.SIGPIPE - 1)) for e in rig.events())
