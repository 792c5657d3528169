"""A busy home LAN: 32 stations, each behind a port of br-lan in a namespace
of its own, ping the gateway twice a second for 3 minutes. Every station
change the kernel makes must reach keeperd within 15 s, in order, with no
overrun (see busylan.py for what counts as a change and as covered).
Run with -s to see the figures.
"""
from busylan import run, summary

STATIONS, SECONDS, BOUND = 32, 180, 15.0


def test_busy_lan(rig):
    busy = run(rig, STATIONS, SECONDS)
    f = busy.figures()
    print(f"\nbusy LAN, br-lan reachable time {busy.reachable} ms, " + summary(f))
    assert not busy.recorder.overran(), "the recorder lost messages: the figures mean nothing"
    assert busy.window, "the stations made no change"
    late = [(c, lag) for c, lag in busy.lags() if lag is None or lag > BOUND]
    assert late == [], f"{len(late)} of {len(busy.window)} changes late or never covered, first: {late[:5]}"
    assert not f["overrun"]
    assert busy.disorder() == {}
