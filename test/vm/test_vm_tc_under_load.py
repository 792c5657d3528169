"""A TC change while station changes wait in the daemon's queue: the line
event goes out at once, not behind them. A listing and a mesh script that
hang hold back nothing but the stations the listing answers, until its
bound. One VM boot."""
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


# The listing's bound, and how late a change may reach keeperd after it is
# due: a real ubus call takes about 0.15 s here, the s390x guest's stand-in
# client a second or more.
LISTING_BOUND = 10
LATE = 3


@pytest.mark.step("step_hung_children")
def test_hung_listing_and_mesh_script_hold_back_nothing_else(step):
    marks = step.marks()
    calls = [(n["time"], n["msg"]) for n in step.notifications()]
    tc = [t for t, m in calls if m["notify_id"] == 94]
    stations = {m["pv3"] if m["notify_id"] == 34 else m["pv4"]: t for t, m in calls if m["notify_id"] in (34, 173)}
    assert len(tc) == 2 and sorted(stations) == ["192.168.1.101", "192.168.1.102"], calls
    print(f"\nTC changes {tc[0] - marks['tc1']:.2f} s and {tc[1] - marks['tc2']:.2f} s after they were made; "
          f"stations {stations['192.168.1.101'] - marks['a']:.2f} s (its listing hung) and "
          f"{stations['192.168.1.102'] - marks['b']:.2f} s (the mesh script hung)")
    # The TC changes, one while the listing hangs, one while the mesh script does.
    assert tc[0] - marks["tc1"] <= LATE, (tc[0], marks)
    assert tc[1] - marks["tc2"] <= LATE, (tc[1], marks)
    # The first station waits for its listing, killed at its bound; the
    # second is due a second after it was made, the mesh script hanging.
    assert stations["192.168.1.101"] - (marks["a"] + 1 + LISTING_BOUND) <= LATE, (stations, marks)
    assert stations["192.168.1.102"] - (marks["b"] + 1) <= LATE, (stations, marks)
