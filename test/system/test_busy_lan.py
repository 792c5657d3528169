"""A busy home LAN: 32 stations, each behind a port of br-lan in a namespace
of its own, ping the gateway twice a second for 3 minutes. Every station
change the kernel makes must reach keeperd within 15 s, in order, with no
overrun (see busylan.py for what counts as a change and as covered). The
cases check one run. Run with -s to see the figures.
"""
from types import SimpleNamespace

import pytest
from busylan import run, summary

STATIONS, SECONDS, BOUND = 32, 180, 15.0


@pytest.fixture(scope="class")
def busy(class_rig):
    """The run (busylan.BusyLan) and its figures."""
    lan = run(class_rig, STATIONS, SECONDS)
    figures = lan.figures()
    print(f"\nbusy LAN, br-lan reachable time {lan.reachable} ms, " + summary(figures))
    return SimpleNamespace(lan=lan, figures=figures)


class TestBusyLan:
    def test_recorder_kept_up(self, busy):
        assert not busy.lan.recorder.overran(), "the recorder lost messages: the figures mean nothing"

    def test_stations_made_changes(self, busy):
        assert busy.lan.window, "the stations made no change"

    def test_every_change_covered_in_time(self, busy):
        late = [(c, lag) for c, lag in busy.lan.lags() if lag is None or lag > BOUND]
        assert late == [], f"{len(late)} of {len(busy.lan.window)} changes late or never covered, first: {late[:5]}"

    def test_no_overrun(self, busy):
        assert not busy.figures["overrun"]

    def test_in_order(self, busy):
        assert busy.lan.disorder() == {}
