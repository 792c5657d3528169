"""The PPA group resolves but cannot be joined (the driver wants
CAP_NET_ADMIN for it and the daemon runs without): at start that ends the
process, on a recheck it ends only the retries. One VM boot."""
import pytest

NO_NET_ADMIN = "setpriv --bounding-set -net_admin"
REFUSED = "Error in Membership subscription -%d\n"
NLE_PERM = 28

SCENARIO = f"""
step_refused_at_start() {{
    lan_bridge && load_module join_cap=1 && start_daemon debug daemon {NO_NET_ADMIN} || return 1
    wait "$(daemon_pid)"
    echo $? >"$STEP/exit"
}}

step_refused_on_recheck() {{
    lan_bridge && ip link add dummy0 type dummy && ip link set dummy0 master br-lan &&
        ip link set dummy0 up && start_daemon debug daemon {NO_NET_ADMIN} || return 1
    wait_line "Setting up Timer to recheck" && mark warning && load_module join_cap=1 || return 1
    wait_line "Error in Membership subscription" 1 10 && mark refused || return 1
    sleep 1
    snapshot refused
    ip neigh replace 192.168.1.50 lladdr 02:00:00:00:00:50 nud permanent dev br-lan
    wait_line "Received ARP table change event" 1 20 && sleep_until warning 14 && snapshot alive
}}

run_step step_refused_at_start
run_step step_refused_on_recheck
"""


@pytest.mark.step("step_refused_at_start")
def test_refused_at_start_ends_the_process(step):
    assert step.text("exit").strip() == "1"
    lines = step.daemon().lines()
    assert [(l.level, l.func, l.text) for l in lines[-1:]] == [("ERROR", "main", REFUSED % NLE_PERM)]
    assert not step.daemon().lines(text="WARNING")


@pytest.mark.step("step_refused_on_recheck")
def test_refused_on_recheck_ends_the_retries_only(step):
    d = step.daemon()
    refused = d.lines(text="Error in Membership subscription")
    assert [(l.level, l.func, l.text) for l in refused] == [
        ("ERROR", "evrelayd_mcastChkHandler", REFUSED % NLE_PERM)]
    # The first try, 1 s after the set-up, found the group.
    marks = step.marks()
    assert marks["refused"] - marks["warning"] <= 2.5
    assert step.text("refused.timers") == "" and step.text("alive.timers") == ""
    assert not d.lines(func="evrelayd_mcastChkHandler", text="Success")
    # Still serving routing events afterwards.
    assert d.lines(text="Received ARP table change event")
    assert step.text("alive.status") != ""
