"""A TC change while station changes wait in the daemon's queue: the line
event goes out at once, not behind them. One VM boot."""
import json

import pytest

STATIONS = 15

SCENARIO = f"""
step_backlog() {{
    lan_bridge && load_module && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    for i in $(seq 1 {STATIONS}); do
        printf 'neigh replace 192.168.1.%d lladdr 02:00:00:00:01:%02x nud permanent dev br-lan\\n' $((100 + i)) "$i"
    done | ip -batch - && mark stations || return 1
    wait_ubus 1 60 || return 1
    mark tc && send tc 2 1 1 3 || return 1
    wait_ubus {STATIONS + 1} 300
}}

run_step step_backlog
"""


@pytest.mark.step("step_backlog")
def test_tc_change_does_not_wait_behind_station_changes(step):
    calls = [(c["time"], json.loads(c["args"][3])) for c in step.events("ubus")]
    kinds = [n["notify_id"] for _, n in calls]
    assert sorted(kinds) == [94] + [173] * STATIONS, kinds
    tc_at = kinds.index(94)
    sent = step.marks()["tc"]
    # Station changes were still waiting when the line event went out...
    assert STATIONS - tc_at >= 8, kinds
    # ...and it did not wait for them: each costs two pipelines, the client
    # and the mesh script, seconds in this VM.
    assert calls[tc_at][0] - sent < 5, (calls[tc_at][0] - sent)
