"""A reload of the PPA driver while the daemon runs: the kernel drops the
group membership, the controller's notifications tell the daemon, and the
recheck timer joins the group again once it is back (under its new id). One
VM boot."""
import re

import pytest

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

# Watches a process's voluntary context switches (each time it sleeps again
# after waking) for some seconds; prints the count at the start and the time
# and count of each change.
WAKES = ("import sys, time\n"
         "pid, end = sys.argv[1], time.monotonic() + float(sys.argv[2])\n"
         "def count():\n"
         "    for l in open(f'/proc/{pid}/status'):\n"
         "        if l.startswith('voluntary_ctxt_switches:'):\n"
         "            return int(l.split()[1])\n"
         "last = count()\n"
         "print('start', last, flush=True)\n"
         "while time.monotonic() < end:\n"
         "    time.sleep(0.02)\n"
         "    now = count()\n"
         "    if now != last:\n"
         "        print(f'{time.monotonic():.3f}', now, flush=True)\n"
         "        last = now\n")

SCENARIO = f"""
# ids FILE: the driver's groups as the controller lists them.
ids() {{
    genl ctrl get name vrx_tc_notify >"$STEP/$1"
}}

no_timer() {{
    [ -z "$(cat "/proc/$(daemon_pid)/timers")" ]
}}

# rejoined N: the Nth join by a recheck, with the timer gone.
rejoined() {{
    wait_until 20 at_least "$1" "$STEP/daemon.out" "{HANDLER}, " && wait_until 5 no_timer
}}

# settled: as many joins by a recheck as times the group went away, no timer.
settled() {{
    [ "$(count "$STEP/daemon.out" "{GONE}")" -eq "$(count "$STEP/daemon.out" "{HANDLER}, ")" ] && no_timer
}}

# gone_seen N: the Nth line of the group going away.
gone_seen() {{
    wait_line "{GONE}" "$1" 20
}}

joined_at_start() {{
    load_module "$@" && start_daemon debug && wait_line "{JOINED}"
}}

# wakes SECONDS: the daemon's wake-ups over SECONDS into $STEP/wakes.
wakes() {{
    python3 -c "{WAKES}" "$(daemon_pid)" "$1" >"$STEP/wakes"
}}

step_reload() {{
    lan_bridge && joined_at_start && ids ids.before || return 1
    send tc {TC[0][0]} && wait_ubus 1 || return 1
    watch_line "{GONE}" gone
    watch_line "{HANDLER}, " joined
    unload_module && gone_seen 1 || return 1
    snapshot armed
    load_module spare_group=1 && ids ids.after && rejoined 1 || return 1
    snapshot rejoined
    send tc {TC[1][0]} && wait_ubus 2 && send tc {TC[2][0]} && wait_ubus 3 || return 1
    # Time for a late or repeated delivery to show.
    sleep 1
}}

step_reload_after_burst() {{
    lan_bridge && joined_at_start || return 1
    for m in {" ".join(repr(m[0]) for m in BURST)}; do
        send tc $m || return 1
    done
    unload_module && load_module && rejoined 1 && wait_ubus {len(BURST)} || return 1
    send tc {TC[1][0]} && wait_ubus {len(BURST) + 1} && sleep 1
}}

step_two_reloads() {{
    lan_bridge && joined_at_start && send tc {TC[0][0]} && wait_ubus 1 || return 1
    # Two reloads straight after each other, the second changing the group's id.
    unload_module && load_module && unload_module && load_module spare_group=1 || return 1
    # The controller's messages are all queued by now; let the daemon read them.
    gone_seen 1 && sleep 0.5 && wait_until 20 settled || return 1
    send tc {TC[1][0]} && wait_ubus 2 || return 1
    n=$(count "$STEP/daemon.out" "{GONE}")
    unload_module && load_module && gone_seen $((n + 1)) && rejoined $((n + 1)) || return 1
    send tc {TC[2][0]} && wait_ubus 3 && sleep 1
}}

step_removed() {{
    # br-lan without ports: no carrier, so no link or IPv6 events of its own
    # come to wake the daemon while its tries are counted.
    lan_bridge && joined_at_start || return 1
    unload_module && gone_seen 1 || return 1
    snapshot armed
    ip neigh replace 192.168.1.50 lladdr 02:00:00:00:00:50 nud permanent dev br-lan &&
        wait_ubus 1 && wait_until 20 at_least 1 "$STEP/events.jsonl" '"prog": "mesh"' || return 1
    # The neighbour's last line, then only the timer's tries.
    sleep 2 && wakes {QUIET} && snapshot alive
}}

step_idle_default() {{
    lan_bridge && load_module && start_daemon default || return 1
    # The default build logs nothing at start: give it time to join.
    sleep 3
    wakes 60 && snapshot idle || return 1
    unload_module && sleep 2 && load_module spare_group=1 && sleep 3 &&
        send tc {TC[1][0]} && wait_ubus 1 && sleep 1
}}

run_step step_reload
run_step step_reload_after_burst
run_step step_two_reloads
run_step step_removed
run_step step_idle_default
"""


def notify_json(mode, action, bond, line):
    return ('{"notify_id": 94, "type": false, "pn1": "tc_mode", "pv1": "%s", "pn2": "action", '
            '"pv2": "%s", "pn3": "bonding_status", "pv3": "%s", "pn4": "line_number", "pv4": "%s"}'
            % (mode, action, bond, line))


def notified(step):
    return [c["args"][3] for c in step.events("ubus")]


def group_id(step, name):
    ids = re.findall(r"ID-0x([0-9a-f]+)\s+name: vrx_mcgrp", step.text(name))
    assert len(ids) == 1, step.text(name)
    return int(ids[0], 16)


def recheck_lines(daemon):
    """The lines of the group going away and of its joins, in order."""
    return [(l.level, l.func, l.text) for l in daemon.lines()
            if GONE in l.text or JOINED in l.text]


# Joined at start, the group went away once, joined again by the recheck.
ONE_RELOAD = [("DEBUG", "main", JOINED + "\n"),
              ("INFO", "evrelayd_parseCtrlEvent", GONE_GROUP),
              ("DEBUG", HANDLER, JOINED + "\n")]


def ppa_lines(daemon):
    return [l for l in daemon.lines() if l.text.startswith(PPA_LINES)]


def wake_ups(step):
    """Times at which the daemon woke, one per group of switches close together."""
    lines = step.text("wakes").splitlines()
    assert lines and lines[0].startswith("start "), lines
    times = [float(l.split()[0]) for l in lines[1:]]
    return [t for i, t in enumerate(times) if i == 0 or t - times[i - 1] > 1.0]


def status(step, name):
    text = step.text(f"{name}.status")
    return dict(l.split(":\t", 1) for l in text.splitlines() if ":\t" in l)


@pytest.mark.step("step_reload")
def test_changes_before_and_after_a_reload_each_reach_ubus_once(step):
    assert notified(step) == [notify_json(*m[1:]) for m in TC]
    # The group came back under another id, and that one was joined.
    assert group_id(step, "ids.after") != group_id(step, "ids.before")
    d = step.daemon()
    assert recheck_lines(d) == ONE_RELOAD


@pytest.mark.step("step_reload")
def test_reload_rearms_the_timer_of_the_start_up(step):
    assert "signal: %d/" % SIGRTMIN in step.text("armed.timers")
    assert step.text("rejoined.timers") == ""
    assert int(status(step, "armed")["SigCgt"], 16) & 1 << (SIGRTMIN - 1)
    assert int(status(step, "armed")["SigBlk"], 16) == 0
    # The first try, 1 s after the group went away, joined it (not the next one at 5 s).
    marks = step.marks()
    assert 0.5 <= marks["joined"] - marks["gone"] <= 3.5, marks


@pytest.mark.step("step_reload")
def test_controller_messages_produce_no_ppa_line(step):
    d = step.daemon()
    entered = [l for l in ppa_lines(d) if l.text.startswith(PPA_LINES[0])]
    assert len(entered) == len(TC) and len(ppa_lines(d)) == len(TC)
    assert len(d.lines(text="PPA Event Treated")) == len(TC)


@pytest.mark.step("step_reload_after_burst")
def test_changes_still_waiting_when_the_driver_goes_away_are_not_lost(step):
    # The first try waits until they are read: none is taken for its answer,
    # and the answer never reaches the TC decoder.
    assert notified(step) == [notify_json(*m[1:]) for m in BURST + TC[1:2]]
    d = step.daemon()
    assert len(ppa_lines(d)) == len(BURST) + 1
    assert recheck_lines(d) == ONE_RELOAD


@pytest.mark.step("step_two_reloads")
def test_two_reloads_in_a_row(step):
    assert notified(step) == [notify_json(*m[1:]) for m in TC]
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
    at = [i for i, l in enumerate(lines) if GONE in l.text]
    assert len(at) == 1, lines
    after = lines[at[0] + 1:]
    # Only the neighbour change's own lines: no try, no PPA line, no loop line.
    assert not [l for l in after if l.func in ("main", HANDLER, "evrelayd_parseCtrlEvent",
                                               "evrelayd_parsePpaEvent")], after
    assert d.lines(text="Received ARP table change event")
    assert len(step.events("ubus")) == 1 and '"notify_id": 173' in step.events("ubus")[0]["args"][3]
    # Still armed, and waking for its tries only: every 4 s.
    assert "signal: %d/" % SIGRTMIN in step.text("alive.timers")
    woke = wake_ups(step)
    assert len(woke) in (4, 5), step.text("wakes")
    assert all(3.5 <= b - a <= 4.5 for a, b in zip(woke, woke[1:])), step.text("wakes")


@pytest.mark.step("step_idle_default")
def test_family_that_stays_costs_no_wake_up(step):
    assert wake_ups(step) == [], step.text("wakes")
    st = status(step, "idle")
    assert not int(st["SigCgt"], 16) & 1 << (SIGRTMIN - 1)
    assert step.text("idle.timers") == ""


@pytest.mark.step("step_idle_default")
def test_default_build_reload_logs_nothing(step):
    # The INFO line is below the default threshold; no PPA rejection either.
    assert step.syslog() == []
    assert step.text("daemon.out") == ""
    assert notified(step) == [notify_json(*TC[1][1:])]
