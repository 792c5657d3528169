"""A TC change while station changes wait in the daemon's queue: the line
event goes out at once, not behind them. One VM boot."""
import pytest

import vm

# Enough that the changes after the line event outlast by far the child it
# may wait for (a listing or the mesh script, each a Python stand-in that
# takes about a second in this VM): a real ubus call takes about 0.15 s, the
# stand-in client of the s390x guest a second or more, like the others.
STATIONS = 15 if vm.OWN_ROOT else 60

SCENARIO = vm.SCENARIOS / "tc_under_load.sh"
SCENARIO_ENV = {"STATIONS": str(STATIONS)}


@pytest.mark.step("step_backlog")
def test_tc_change_does_not_wait_behind_station_changes(step):
    calls = [(n["time"], n["msg"]) for n in step.notifications()]
    kinds = [n["notify_id"] for _, n in calls]
    assert sorted(kinds) == [94] + [173] * STATIONS, kinds
    tc_at = kinds.index(94)
    sent = step.marks()["tc"]
    # Station changes were still waiting when the line event went out...
    assert STATIONS - tc_at >= 8, kinds
    # ...and it did not wait for them: it reached keeperd in less than half
    # the time that the changes after it took to reach it. Each of them costs
    # a child of its own, the real client, more on a loaded machine, so the
    # bound scales with what the run really cost.
    lag, tail = calls[tc_at][0] - sent, calls[-1][0] - calls[tc_at][0]
    assert lag < tail / 2, (lag, tail)
