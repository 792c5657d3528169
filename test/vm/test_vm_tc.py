"""TC messages of the stand-in PPA driver, loaded before the daemon starts:
the join at start, the notification of each well-formed message as keeperd
receives it, the rejection of malformed ones, a missing ubus client,
changes made while keeperd is gone, changes kept across a restart of the
daemon, a burst that overruns the PPA socket, and a daemon started with
SIGCHLD blocked. One VM boot."""
import json
import re
import signal
import struct

import pytest

import vm
from rig import ss_rcvbuf


def attr(length, kind, value):
    """One attribute as the driver lays it out: length, type, 32-bit value, in
    the guest's byte order as netlink has them."""
    return struct.pack(vm.byte_order() + "HHI", length, kind, value).hex()


def good(kind, value):
    return attr(8, kind, value)


# (message, tc_mode, action, bonding_status, line_number)
ACCEPTED = [
    pytest.param("tc 1 1 0 7", "atm", "load", "singleline", "0", id="atm-single"),
    pytest.param("tc 2 0 1 2", "ptm", "unload", "bonded", "2", id="ptm-bonded-2"),
    pytest.param("tc 2 1 1 4294967295", "ptm", "load", "bonded", "-1", id="line-max"),
    # A bonded line whose fourth attribute is missing or of another type: line 0.
    pytest.param("raw " + good(1, 2) + good(2, 1) + good(3, 1), "ptm", "load", "bonded", "0", id="no-line"),
    pytest.param("raw " + good(1, 1) + good(2, 0) + good(3, 1) + good(5, 9), "atm", "unload", "bonded", "0",
                 id="line-type-5"),
]

REST = good(2, 1) + good(3, 0) + good(4, 0)
REJECTED = [
    pytest.param("raw " + attr(12, 1, 1) + REST, id="mode-length-12"),
    pytest.param("raw " + attr(8, 1 | 0x8000, 1) + REST, id="mode-type-flag"),
    pytest.param("raw " + good(2, 1) + good(1, 1) + good(3, 0) + good(4, 0), id="order-2134"),
    pytest.param("tc 3 1 0 0", id="mode-3"),
    pytest.param("raw " + good(1, 1), id="payload-8"),
]
AFTER_REJECTED = ("tc 2 1 0 0", "ptm", "load", "singleline", "0")


def notify_json(mode, action, bond, line):
    return ('{"notify_id": 94, "type": false, "pn1": "tc_mode", "pv1": "%s", "pn2": "action", '
            '"pv2": "%s", "pn3": "bonding_status", "pv3": "%s", "pn4": "line_number", "pv4": "%s"}'
            % (mode, action, bond, line))


SCENARIO = vm.SCENARIOS / "tc.sh"
# A burst sent while the daemon is stopped: more than its PPA socket holds,
# which must be at least HELD of them.
BURST = 2000
HELD = 1000

SCENARIO_ENV = {"ACCEPTED": [c.values[0] for c in ACCEPTED],
                "REJECTED": [c.values[0] for c in REJECTED],
                "AFTER_REJECTED": AFTER_REJECTED[0], "BURST": str(BURST)}

PPA_DUMP = ["Entered in to evrelayd_parsePpaEvent", "MsgLen", "MsgFlags", "GENL Header Length",
            " TC_MODE:", " TC_Action:", " TC_Bond:", " TC_LineNum:"]


PER_MESSAGE = PPA_DUMP + ["notify NOTIFY_TC_CHANGE", "PPA Event Treated"]


def assert_lines_after_join(daemon, texts):
    """After the join, a line starting with each of texts in turn, nothing else."""
    lines = daemon.lines()
    joined = [i for i, line in enumerate(lines) if "Membership subscription" in line.text]
    assert joined, lines
    rest = lines[joined[0] + 1:]
    assert len(rest) == len(texts), rest
    for text, line in zip(texts, rest):
        assert line.text.startswith(text), rest
    return rest


def assert_only_message_lines(daemon, messages):
    """After the join: each message's dump, notification and loop line, nothing else."""
    return assert_lines_after_join(daemon, PER_MESSAGE * messages)


def counts(step):
    """After each rejected message: (syslog records, notifications keeperd got) so far."""
    return [(c["records"], c["notified"]) for c in step.records("counts.jsonl")]


@pytest.mark.step("step_loaded_first")
def test_group_joined_at_start(step):
    d = step.daemon()
    joins = d.lines(text="Success in Membership subscription")
    assert [(j.level, j.func, j.text) for j in joins] == [("DEBUG", "main", "Success in Membership subscription\n")]
    assert not d.lines(text="WARNING")
    assert not d.lines(func="evrelayd_mcastChkHandler")


@pytest.mark.step("step_loaded_first")
def test_well_formed_messages_reach_keeperd(step):
    # Each one call of keeperd's notify.
    assert len(step.notifications()) == len(ACCEPTED)
    rest = assert_only_message_lines(step.daemon(), len(ACCEPTED))
    treated = [line for line in rest if line.text == "PPA Event Treated\n"]
    assert {(t.level, t.func) for t in treated} == {("DEBUG", "main")}


@pytest.mark.step("step_loaded_first")
@pytest.mark.parametrize("index", range(len(ACCEPTED)), ids=[c.id for c in ACCEPTED])
def test_well_formed_message_notified(step, index):
    got = step.notified()
    assert len(got) > index, got
    assert got[index] == notify_json(*ACCEPTED[index].values[1:])


@pytest.mark.step("step_malformed")
def test_malformed_messages_rejected_and_daemon_serves_on(step):
    records = step.syslog()
    invalid = [r for r in records if "Invalid parameters" in r["msg"]]
    assert len(invalid) == len(REJECTED)
    for r in invalid:
        assert r["priority"] == 3 and r["ident"] == "evrelayd"
        assert r["msg"].startswith("evrelayd{evrelayd_parsePpaEvent, ")
        assert r["msg"].endswith("}:Invalid parameters in PPA Event Notification\n")
    # Nothing else reaches syslog at level 5 from a clean start.
    assert records == invalid
    assert len(counts(step)) == len(REJECTED)
    assert step.notified() == [notify_json(*AFTER_REJECTED[1:])]
    assert step.text("daemon.out") == ""


@pytest.mark.step("step_malformed")
@pytest.mark.parametrize("index", range(len(REJECTED)), ids=[c.id for c in REJECTED])
def test_malformed_message_gets_one_record_and_no_call(step, index):
    # One record per message, and no notification for any of them.
    found = counts(step)
    assert len(found) > index, found
    assert found[index] == (index + 1, 0)


@pytest.mark.step("step_no_ubus")
def test_missing_ubus_keeps_the_notifications(step):
    """And says so once: the client could not be started, so keeperd was not
    reached; the second change waits behind the first, and a try again says
    nothing."""
    assert step.notifications() == [] and step.events("ubus") == []
    unable = "Error 2: Unable to start [ubus call keeperd notify]"
    kept = "keeperd unreachable (ubus could not be started), notifications are kept and sent again"
    assert_lines_after_join(step.daemon(), PPA_DUMP + ["notify NOTIFY_TC_CHANGE", unable, kept, "PPA Event Treated"]
                            + PPA_DUMP + ["PPA Event Treated"])
    assert step.text("daemon.err") == ""
    notify = step.daemon().lines(text="notify NOTIFY_TC_CHANGE")
    assert json.loads(notify[0].text.split("'")[1])["pv3"] == "singleline"


def kept_changes(step):
    """What keeperd got after its return, the two changes kept while it was
    gone first, in order."""
    if step.text("bus").strip() != "real":
        pytest.skip("the stand-in client always gets through: no outage to make")
    back = float(step.text("back"))
    got = step.notifications()
    assert step.notified()[:2] == [notify_json("ptm", "load", "bonded", "3"),
                                   notify_json("atm", "unload", "singleline", "0")]
    assert all(r["time"] >= back for r in got), (back, got)
    return got


@pytest.mark.step("step_outage")
def test_changes_while_keeperd_is_gone_arrive_after_its_return(step):
    assert len(kept_changes(step)) == 2
    d = step.daemon()
    assert len(d.lines(level="ERROR", text="keeperd unreachable (status 4), notifications are kept")) == 1
    assert [x.text.endswith(" s, notifications delivered late: 1\n")
            for x in d.lines(level="NOTICE", text="keeperd reached again after ")] == [True]


@pytest.mark.step("step_overrun")
def test_overrun_said_once(step):
    said = [(r["priority"], re.sub(r"\{main, \d+\}", "{main, N}", r["msg"])) for r in step.syslog()
            if "receive buffer overrun" in r["msg"]]
    assert said == [(3, "evrelayd{main, N}:Error -5: PPA Socket receive buffer overrun, TC events were lost\n")]


@pytest.mark.step("step_overrun")
def test_buffer_holds_a_burst(step):
    """What the stopped daemon's PPA socket held of the burst: its Rmem and
    Drops (/proc/net/netlink) and its buffer (ss)."""
    row = step.text("ppa.row").split()
    queued, drops, buf = int(row[4]), int(row[8]), ss_rcvbuf(step.text("ss"), row)
    held = BURST - drops
    print(f"\nburst of {BURST} TC messages: {held} held in {queued} bytes ({queued // held} a message), "
          f"{drops} dropped; rcvbuf {buf} bytes")
    assert drops > 0 and held >= HELD, (held, drops)


@pytest.mark.step("step_restart_pending")
def test_changes_kept_at_a_stop_go_first_after_the_restart(step):
    got = kept_changes(step)
    assert [r["msg"]["notify_id"] for r in got] == [94, 94, 173], got
    assert step.daemon("daemon2").lines(
        level="INFO", text="State file [/var/run/evrelayd.state] read: 0 stations known, 2 TC changes to send")


# The guest is emulated (TCG): a client takes a second there. Well under the client's bound of 35 s.
PROMPT = 10.0


@pytest.mark.step("step_sigchld_blocked")
def test_client_seen_ending_with_sigchld_blocked_at_start(step):
    chld = 1 << (signal.SIGCHLD - 1)
    status = dict(line.split(":\t", 1) for line in step.text("started.status").splitlines() if ":\t" in line)
    assert not int(status["SigBlk"], 16) & chld and int(status["SigCgt"], 16) & chld, status
    sent = float(step.text("sent"))
    got = step.notifications()
    assert step.notified() == [notify_json("atm", "load", "singleline", "0"),
                               notify_json("ptm", "unload", "bonded", "2"),
                               notify_json("ptm", "load", "singleline", "0")]
    assert got[-1]["time"] - sent < PROMPT, got
    assert not step.daemon().lines(level="ERROR"), step.daemon().lines(level="ERROR")
