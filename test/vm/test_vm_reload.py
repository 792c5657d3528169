"""A reload of the PPA driver while the daemon runs: the kernel drops the
group membership, the controller's notifications tell the daemon, and the
recheck timer joins the group again once it is back (under its new id). One
VM boot."""
import re

import pytest

import vm

SIGRTMIN = 34
JOINED = "Success in Membership subscription"
GONE_GROUP = "WARNING!! PPA MCAST group vrx_mcgrp unregistered, Setting up Timer to recheck\n"
GONE = "unregistered, Setting up Timer to recheck"
HANDLER = "evrelayd_mcastChkHandler"
PPA_LINES = ("Entered in to evrelayd_parsePpaEvent", "Invalid parameters")

# TC changes before, between and after the reloads: (message, tc_mode, action, bonding, line).
TC = [("1 1 0 0", "atm", "load", "singleline", "0"),
      ("2 1 1 1", "ptm", "load", "bonded", "1"),
      ("2 0 1 2", "ptm", "unload", "bonded", "2")]
# A burst sent right before the driver goes away: still waiting on the
# socket when the first try falls due, as each takes a ubus call.
BURST = [(f"2 1 1 {n}", "ptm", "load", "bonded", str(n)) for n in range(10, 15)]
QUIET = 17  # seconds of the tries' wake-ups watched: four or five tries, 4 s apart

SCENARIO = vm.SCENARIOS / "reload.sh"
SCENARIO_ENV = {"JOINED": JOINED, "GONE": GONE, "HANDLER": HANDLER, "BURST": [m[0] for m in BURST],
                "QUIET": str(QUIET), **{f"TC{i}": m[0] for i, m in enumerate(TC, 1)}}


def notify_json(mode, action, bond, line):
    return ('{"notify_id": 94, "type": false, "pn1": "tc_mode", "pv1": "%s", "pn2": "action", '
            '"pv2": "%s", "pn3": "bonding_status", "pv3": "%s", "pn4": "line_number", "pv4": "%s"}'
            % (mode, action, bond, line))


def group_id(step, name):
    ids = re.findall(r"ID-0x([0-9a-f]+)\s+name: vrx_mcgrp", step.text(name))
    assert len(ids) == 1, step.text(name)
    return int(ids[0], 16)


def recheck_lines(daemon):
    """The lines of the group going away and of its joins, in order."""
    return [(line.level, line.func, line.text) for line in daemon.lines()
            if GONE in line.text or JOINED in line.text]


# Joined at start, the group went away once, joined again by the recheck.
ONE_RELOAD = [("DEBUG", "main", JOINED + "\n"),
              ("INFO", "evrelayd_parseCtrlEvent", GONE_GROUP),
              ("DEBUG", HANDLER, JOINED + "\n")]


def ppa_lines(daemon):
    return [line for line in daemon.lines() if line.text.startswith(PPA_LINES)]


def wake_ups(step):
    """Times at which the daemon woke, one per group of switches close together."""
    lines = step.text("wakes").splitlines()
    assert lines and lines[0].startswith("start "), lines
    times = [float(line.split()[0]) for line in lines[1:]]
    return [t for i, t in enumerate(times) if i == 0 or t - times[i - 1] > 1.0]


@pytest.mark.step("step_reload")
def test_changes_before_and_after_a_reload_each_reach_keeperd_once(step):
    assert step.notified() == [notify_json(*m[1:]) for m in TC]


@pytest.mark.step("step_reload")
def test_reload_group_back_under_another_id_and_joined(step):
    assert group_id(step, "ids.after") != group_id(step, "ids.before")
    assert recheck_lines(step.daemon()) == ONE_RELOAD


@pytest.mark.step("step_reload")
def test_reload_rearms_the_timer_of_the_start_up(step):
    assert "signal: %d/" % SIGRTMIN in step.text("armed.timers")
    assert step.text("rejoined.timers") == ""
    assert int(step.status("armed")["SigCgt"], 16) & 1 << (SIGRTMIN - 1)
    assert int(step.status("armed")["SigBlk"], 16) == 0
    # The tries of the start-up, 1 s after the group went away and then every
    # 4 s: the first one after the driver was back joined it, so the join
    # came within one period of the load. The join's time is its syslog
    # record's: a shell polling for the line saw it up to 4 s late in an
    # emulated guest. The load lies between its two marks; half a second
    # of slack for the try itself.
    marks = step.marks()
    joins = [r["at"] for r in step.syslog() if r["msg"].startswith("evrelayd{%s, " % HANDLER)]
    assert len(joins) == 1, step.syslog()
    assert marks["module.loading"] <= joins[0] <= marks["module.load"] + 4.5, (marks, joins)


@pytest.mark.step("step_reload")
def test_controller_messages_produce_no_ppa_line(step):
    d = step.daemon()
    entered = [line for line in ppa_lines(d) if line.text.startswith(PPA_LINES[0])]
    assert len(entered) == len(TC) and len(ppa_lines(d)) == len(TC)
    assert len(d.lines(text="PPA Event Treated")) == len(TC)


@pytest.mark.step("step_reload_after_burst")
def test_changes_still_waiting_when_the_driver_goes_away_are_not_lost(step):
    # The first try waits until they are read: none is taken for its answer,
    # and the answer never reaches the TC decoder.
    assert step.notified() == [notify_json(*m[1:]) for m in BURST + TC[1:2]]
    d = step.daemon()
    assert len(ppa_lines(d)) == len(BURST) + 1
    assert recheck_lines(d) == ONE_RELOAD


@pytest.mark.step("step_two_reloads")
def test_two_reloads_in_a_row(step):
    assert step.notified() == [notify_json(*m[1:]) for m in TC]
    d = step.daemon()
    lines = recheck_lines(d)
    assert lines[0] == ("DEBUG", "main", JOINED + "\n")
    # Each time the group was gone: one line, then one join by the recheck.
    rest = lines[1:]
    assert len(rest) >= 4 and len(rest) % 2 == 0, lines
    for gone, joined in zip(rest[::2], rest[1::2]):
        assert gone[:2] == ("INFO", "evrelayd_parseCtrlEvent") and GONE in gone[2], lines
        assert joined == ("DEBUG", HANDLER, JOINED + "\n"), lines
    assert len(ppa_lines(d)) == len(TC)


@pytest.mark.step("step_removed")
def test_driver_removed_for_good_timer_tries_in_silence(step):
    d = step.daemon()
    lines = d.lines()
    at = [i for i, line in enumerate(lines) if GONE in line.text]
    assert len(at) == 1, lines
    after = lines[at[0] + 1:]
    # Only the neighbour change's own lines: no try, no PPA line, no loop line.
    assert not [line for line in after if line.func in ("main", HANDLER, "evrelayd_parseCtrlEvent",
                                                        "evrelayd_parsePpaEvent")], after
    assert d.lines(text="Received ARP table change event")
    got = step.notified()
    assert len(got) == 1 and '"notify_id": 173' in got[0], got


@pytest.mark.step("step_removed")
def test_driver_removed_for_good_timer_armed_waking_every_4_s(step):
    # Still armed, and waking for its tries only: every 4 s.
    assert "signal: %d/" % SIGRTMIN in step.text("alive.timers")
    woke = wake_ups(step)
    assert len(woke) in (4, 5), step.text("wakes")
    assert all(3.5 <= b - a <= 4.5 for a, b in zip(woke, woke[1:])), step.text("wakes")


@pytest.mark.step("step_idle_default")
def test_family_that_stays_costs_no_wake_up(step):
    assert wake_ups(step) == [], step.text("wakes")
    st = step.status("idle")
    assert not int(st["SigCgt"], 16) & 1 << (SIGRTMIN - 1)
    assert step.text("idle.timers") == ""


@pytest.mark.step("step_idle_default")
def test_default_build_reload_logs_nothing(step):
    # The INFO line is below the default threshold; no PPA rejection either.
    assert step.syslog() == []
    assert step.text("daemon.out") == ""
    assert step.notified() == [notify_json(*TC[1][1:])]
