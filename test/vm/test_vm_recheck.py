"""The group recheck timer against a driver that comes late, never, or is
there from the start. One VM boot."""
import pytest

SIGRTMIN = 34  # glibc's first real-time signal as the process sees it
SIGUSR1 = 10

# Starts the daemon with SIGUSR1 blocked, so its inherited mask is known.
BLOCK_USR1 = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1]); "
              "os.execv(sys.argv[1], sys.argv[1:])")
WARNING = "Setting up Timer to recheck"
JOINED = "Success in Membership subscription"

SCENARIO = f"""
step_present() {{
    lan_bridge && load_module || return 1
    start_daemon debug daemon python3 -c '{BLOCK_USR1}' || return 1
    wait_line "{JOINED}" && snapshot joined
}}

step_late() {{
    lan_bridge && start_daemon debug || return 1
    wait_line "{WARNING}" && mark warning || return 1
    snapshot armed
    watch_line "{JOINED}" joined
    sleep_until warning 10 && load_module || return 1
    wait_line "{JOINED}" 1 20 && sleep 0.5 && snapshot deleted || return 1
    send tc 2 1 1 3 && wait_ubus 1
}}

step_never() {{
    lan_bridge && ip link add dummy0 type dummy && ip link set dummy0 master br-lan &&
        ip link set dummy0 up && start_daemon debug || return 1
    wait_line "{WARNING}" && mark warning || return 1
    snapshot armed
    sleep 3
    ip neigh replace 192.168.1.50 lladdr 02:00:00:00:00:50 nud permanent dev br-lan && mark neigh
    sleep_until warning 22 && snapshot alive && mark end
}}

run_step step_present
run_step step_late
run_step step_never
"""


def mask(status, field):
    return int(status[field], 16)


def status(step, name):
    text = step.text(f"{name}.status")
    return dict(l.split(":\t", 1) for l in text.splitlines() if ":\t" in l)


def bit(signo):
    return 1 << (signo - 1)


def lines_after(daemon, text):
    lines = daemon.lines()
    at = [i for i, l in enumerate(lines) if text in l.text]
    assert at, lines
    return lines[at[0]], lines[at[0] + 1:]


@pytest.mark.step("step_present")
def test_group_at_start_leaves_signals_alone(step):
    st = status(step, "joined")
    assert not mask(st, "SigCgt") & bit(SIGRTMIN)
    assert mask(st, "SigBlk") == bit(SIGUSR1)
    assert step.text("joined.timers") == ""
    assert [l.func for l in step.daemon().lines(text=JOINED)] == ["main"]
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
    seconds = lambda l: sum(int(x) * f for x, f in zip(l.time.split(" ")[1].split(":"), (3600, 60, 1)))
    assert 12 <= seconds(joined) - seconds(warning) <= 14
    # Armed while the group was missing, gone once it was joined.
    assert "signal: %d/" % SIGRTMIN in step.text("armed.timers")
    assert step.text("deleted.timers") == ""
    assert mask(status(step, "armed"), "SigCgt") & bit(SIGRTMIN)
    assert mask(status(step, "armed"), "SigBlk") == 0
    # TC changes are served from then on.
    calls = step.events("ubus")
    assert len(calls) == 1 and '"pv3": "bonded", "pn4": "line_number", "pv4": "3"' in calls[0]["args"][3]


@pytest.mark.step("step_never")
def test_driver_never_loaded_keeps_silent_and_serves_routing(step):
    d = step.daemon()
    _, rest = lines_after(d, WARNING)
    marks = step.marks()
    assert marks["end"] - marks["warning"] >= 20
    # Nothing from the timer or the loop; the neighbour change was served.
    assert not [l for l in rest if l.func in ("main", "evrelayd_mcastChkHandler")], rest
    assert d.lines(text="Received ARP table change event")
    assert "signal: %d/" % SIGRTMIN in step.text("alive.timers")
    assert status(step, "alive")["State"].startswith("S")
