"""TC messages of the stand-in PPA driver, loaded before the daemon starts:
the join at start, the notification of each well-formed message, the
rejection of malformed ones, and a missing ubus client. One VM boot."""
import json
import struct

import pytest


def attr(length, kind, value):
    """One attribute as the driver lays it out: length, type, 32-bit value, in
    host order as netlink has them."""
    return struct.pack("=HHI", length, kind, value).hex()


def good(kind, value):
    return attr(8, kind, value)


# (message, tc_mode, action, bonding_status, line_number)
ACCEPTED = [
    ("tc 1 1 0 7", "atm", "load", "singleline", "0"),
    ("tc 2 0 1 2", "ptm", "unload", "bonded", "2"),
    ("tc 2 1 1 4294967295", "ptm", "load", "bonded", "-1"),
    # A bonded line whose fourth attribute is missing or of another type: line 0.
    ("raw " + good(1, 2) + good(2, 1) + good(3, 1), "ptm", "load", "bonded", "0"),
    ("raw " + good(1, 1) + good(2, 0) + good(3, 1) + good(5, 9), "atm", "unload", "bonded", "0"),
]

REST = good(2, 1) + good(3, 0) + good(4, 0)
REJECTED = [
    "raw " + attr(12, 1, 1) + REST,                   # mode attribute of length 12
    "raw " + attr(8, 1 | 0x8000, 1) + REST,           # mode type with a flag bit
    "raw " + good(2, 1) + good(1, 1) + good(3, 0) + good(4, 0),  # order 2, 1, 3, 4
    "tc 3 1 0 0",                                     # no mode 3
    "raw " + good(1, 1),                              # 8-byte payload
]
AFTER_REJECTED = ("tc 2 1 0 0", "ptm", "load", "singleline", "0")


def notify_json(mode, action, bond, line):
    return ('{"notify_id": 94, "type": false, "pn1": "tc_mode", "pv1": "%s", "pn2": "action", '
            '"pv2": "%s", "pn3": "bonding_status", "pv3": "%s", "pn4": "line_number", "pv4": "%s"}'
            % (mode, action, bond, line))


def sends(messages):
    return "\n".join(f"    send {m}" for m in messages)


SCENARIO = f"""
step_loaded_first() {{
    lan_bridge && load_module && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    n=0
    for m in {" ".join(repr(m[0]) for m in ACCEPTED)}; do
        send $m || return 1
        n=$((n + 1))
        wait_ubus $n && wait_line "PPA Event Treated" $n || return 1
    done
}}

step_malformed() {{
    lan_bridge && load_module && start_daemon default || return 1
    # The default build logs nothing at start: give it time to join.
    sleep 3
    n=0
    for m in {" ".join(repr(m) for m in REJECTED)}; do
        send $m || return 1
        n=$((n + 1))
        wait_until 20 at_least $n "$STEP/syslog.jsonl" "Invalid parameters" || return 1
        sleep 0.5
        echo "$(count "$STEP/syslog.jsonl" '"priority"') $(ubus_calls)" >>"$STEP/counts"
    done
    send {AFTER_REJECTED[0]} && wait_ubus 1
}}

step_no_ubus() {{
    lan_bridge && load_module && rm /opt/evr-bin/ubus && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    send tc 1 1 0 0 && wait_line "PPA Event Treated" 1 || return 1
    send tc 2 1 1 1 && wait_line "PPA Event Treated" 2
}}

run_step step_loaded_first
run_step step_malformed
run_step step_no_ubus
"""

PPA_DUMP = ["Entered in to evrelayd_parsePpaEvent", "MsgLen", "MsgFlags", "GENL Header Length",
            " TC_MODE:", " TC_Action:", " TC_Bond:", " TC_LineNum:"]


PER_MESSAGE = PPA_DUMP + ["notify NOTIFY_TC_CHANGE", "PPA Event Treated"]


def assert_only_message_lines(daemon, messages):
    """After the join: each message's dump, notification and loop line, nothing else."""
    lines = daemon.lines()
    joined = [i for i, l in enumerate(lines) if "Membership subscription" in l.text]
    assert joined, lines
    rest = lines[joined[0] + 1:]
    assert len(rest) == len(PER_MESSAGE) * messages, rest
    for i, l in enumerate(rest):
        assert l.text.startswith(PER_MESSAGE[i % len(PER_MESSAGE)]), rest
    return rest


@pytest.mark.step("step_loaded_first")
def test_group_joined_at_start(step):
    d = step.daemon()
    joins = d.lines(text="Success in Membership subscription")
    assert [(l.level, l.func, l.text) for l in joins] == [("DEBUG", "main", "Success in Membership subscription\n")]
    assert not d.lines(text="WARNING")
    assert not d.lines(func="evrelayd_mcastChkHandler")


@pytest.mark.step("step_loaded_first")
def test_well_formed_messages_reach_ubus(step):
    calls = step.events("ubus")
    assert [c["args"][:3] for c in calls] == [["call", "keeperd", "notify"]] * len(ACCEPTED)
    assert [c["args"][3] for c in calls] == [notify_json(*m[1:]) for m in ACCEPTED]
    rest = assert_only_message_lines(step.daemon(), len(ACCEPTED))
    treated = [l for l in rest if l.text == "PPA Event Treated\n"]
    assert {(l.level, l.func) for l in treated} == {("DEBUG", "main")}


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
    # One record per message, and no ubus call for any of them.
    counts = [tuple(map(int, l.split())) for l in step.text("counts").splitlines()]
    assert counts == [(i + 1, 0) for i in range(len(REJECTED))]
    calls = step.events("ubus")
    assert [c["args"][3] for c in calls] == [notify_json(*AFTER_REJECTED[1:])]
    assert step.text("daemon.out") == ""


@pytest.mark.step("step_no_ubus")
def test_missing_ubus_costs_only_the_notification(step):
    assert step.events("ubus") == []
    assert_only_message_lines(step.daemon(), 2)
    assert step.text("daemon.err") == ""
    # The second message was handled as well as the first.
    notify = step.daemon().lines(text="notify NOTIFY_TC_CHANGE")
    assert json.loads(notify[1].text.split("'")[1])["pv3"] == "bonded"
