"""The PPA group resolves but cannot be joined (the driver wants
CAP_NET_ADMIN for it and the daemon runs without): at start that ends the
process, on a recheck it ends only the retries. One VM boot."""
import pytest

import vm

REFUSED = "Error in Membership subscription -%d\n"
NLE_PERM = 28

SCENARIO = vm.SCENARIOS / "join_refused.sh"


@pytest.mark.step("step_refused_at_start")
def test_refused_at_start_ends_the_process(step):
    assert step.text("exit").strip() == "1"
    lines = step.daemon().lines()
    assert [(line.level, line.func, line.text) for line in lines[-1:]] == [("ERROR", "main", REFUSED % NLE_PERM)]
    assert not step.daemon().lines(text="WARNING")


@pytest.mark.step("step_refused_on_recheck")
def test_refused_on_recheck_ends_the_retries_only(step):
    d = step.daemon()
    refused = d.lines(text="Error in Membership subscription")
    assert [(r.level, r.func, r.text) for r in refused] == [
        ("ERROR", "evrelayd_mcastChkHandler", REFUSED % NLE_PERM)]
    # The first try, 1 s after the set-up, found the group.
    marks = step.marks()
    assert marks["refused"] - marks["warning"] <= 2.5
    assert step.text("refused.timers") == "" and step.text("alive.timers") == ""
    assert not d.lines(func="evrelayd_mcastChkHandler", text="Success")
    # Still serving routing events afterwards, up to keeperd.
    assert d.lines(text="Received ARP table change event")
    got = step.notified()
    assert len(got) == 1 and '"notify_id": 173' in got[0], got
    assert step.text("alive.status") != ""
