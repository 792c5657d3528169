"""The group recheck timer against a driver that comes late, never, or is
there from the start. One VM boot."""
import pytest

import vm

SIGRTMIN = 34  # glibc's first real-time signal as the process sees it
SIGUSR1 = 10

WARNING = "Setting up Timer to recheck"
JOINED = "Success in Membership subscription"

SCENARIO = vm.SCENARIOS / "recheck.sh"
SCENARIO_ENV = {"WARNING": WARNING, "JOINED": JOINED}


def mask(status, field):
    return int(status[field], 16)


def bit(signo):
    return 1 << (signo - 1)


def lines_after(daemon, text):
    lines = daemon.lines()
    at = [i for i, line in enumerate(lines) if text in line.text]
    assert at, lines
    return lines[at[0]], lines[at[0] + 1:]


def seconds(line):
    """The time of day of a console line, in seconds."""
    return sum(int(x) * f for x, f in zip(line.time.split(" ")[1].split(":"), (3600, 60, 1)))


@pytest.mark.step("step_present")
def test_group_at_start_leaves_signals_alone(step):
    st = step.status("joined")
    assert not mask(st, "SigCgt") & bit(SIGRTMIN)
    assert mask(st, "SigBlk") == bit(SIGUSR1)
    assert step.text("joined.timers") == ""
    assert [j.func for j in step.daemon().lines(text=JOINED)] == ["main"]
    assert not step.daemon().lines(text=WARNING)


@pytest.mark.step("step_late")
def test_late_driver_joined_by_the_try_at_13_s(step):
    d = step.daemon()
    warning, rest = lines_after(d, WARNING)
    assert warning.level == "INFO" and warning.func == "main"
    # The tries at 1, 5 and 9 s fail in silence; the one at 13 s joins.
    joined = rest[0]
    assert (joined.level, joined.func, joined.text) == ("DEBUG", "evrelayd_mcastChkHandler", JOINED + "\n")
    marks = step.marks()
    # The family came after the try at 9 s and well before the one at 13 s
    # (insmod itself takes a while in an emulated guest on a busy host).
    assert 9.5 <= marks["module.loading"] - marks["warning"] and marks["module.load"] - marks["warning"] <= 12, marks
    assert 12.3 <= marks["joined"] - marks["warning"] <= 13.7, marks
    assert 12 <= seconds(joined) - seconds(warning) <= 14


@pytest.mark.step("step_late")
def test_late_driver_timer_armed_while_missing_gone_once_joined(step):
    assert "signal: %d/" % SIGRTMIN in step.text("armed.timers")
    assert step.text("deleted.timers") == ""
    assert mask(step.status("armed"), "SigCgt") & bit(SIGRTMIN)
    assert mask(step.status("armed"), "SigBlk") == 0


@pytest.mark.step("step_late")
def test_late_driver_tc_changes_served_once_joined(step):
    got = step.notified()
    assert len(got) == 1 and '"pv3": "bonded", "pn4": "line_number", "pv4": "3"' in got[0], got


@pytest.mark.step("step_never")
def test_driver_never_loaded_keeps_silent_and_serves_routing(step):
    d = step.daemon()
    _, rest = lines_after(d, WARNING)
    marks = step.marks()
    assert marks["end"] - marks["warning"] >= 20
    # Nothing from the timer or the loop; the neighbour change was served.
    assert not [line for line in rest if line.func in ("main", "evrelayd_mcastChkHandler")], rest
    assert d.lines(text="Received ARP table change event")
    assert "signal: %d/" % SIGRTMIN in step.text("alive.timers")
    assert step.status("alive")["State"].startswith("S")
