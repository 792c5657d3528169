"""A wired station joins and leaves on br-lan's port eth0, end to end: the
neighbour events of the guest's kernel (its MAC learnt on eth0, then its
neighbour entry; the entry gone, then the MAC), the daemon's checks against
the bridge's forwarding table, and each notification through the real bus
to the tests' keeperd: the forwarding entry is a change of a station
without an IPv4 address. Once more with the guest's clock in 2100, past what a
32-bit time_t holds: the same notifications, and the daemon's time stamps
in that year. One VM boot."""
import re

import pytest

import vm
from topology import arp_change

SCENARIO = vm.SCENARIOS / "station.sh"
MAC, IP = "02:00:00:00:01:10", "192.168.1.10"
WANTED = [arp_change(MAC, "eth0", "0.0.0.0"), arp_change(MAC, "br-lan", IP),
          arp_change(MAC, "br-lan", IP, "NeighbourDeleted"), arp_change(MAC, "eth0", "0.0.0.0", "NeighbourDeleted")]


def received(step):
    if step.text("bus").strip() != "real":
        pytest.skip("this guest has no real bus (EVR_UBUS_DIR)")
    return [n["msg"] for n in step.notifications()]


@pytest.mark.step("step_station")
def test_station_joins_and_leaves(step):
    assert received(step) == WANTED


@pytest.mark.step("step_station_2100")
def test_station_in_2100(step):
    assert received(step) == WANTED
    # keeperd's own clock is the guest's: every notification came in 2100.
    assert all(n["time"] >= 4102444800 for n in step.notifications())
    lines = step.daemon().lines()
    years = {re.fullmatch(r"\d\d-\d\d-(\d{4}) \d\d:\d\d:\d\d", line.time).group(1) for line in lines}
    assert lines and years == {"2100"}
