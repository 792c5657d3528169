"""The busy-LAN analysis on crafted records: which kernel messages count as
station changes, which notification covers a change, and when a station's
states are out of order. No rig: these decide what the busy-LAN and loss
tests and the benchmark pass or report, so they are checked on their own.
"""
import socket
import struct

import pytest

from busylan import Event, changes, cover, disorder, neigh_messages, percentile
from nlmsgs import attr, nlmsg

MAC, OTHER = "02:00:00:10:00:01", "02:00:00:10:00:02"
STA = (MAC, "br-lan", "192.168.1.101")
ADD, DEL = "NeighbourAdded", "NeighbourDeleted"


def msg(kind, family=2, ifname="br-lan", dst="192.168.1.101", lladdr=MAC, t=0.0):
    return {"time": t, "type": kind, "family": family, "ifname": ifname, "state": 2, "dst": dst, "lladdr": lladdr}


@pytest.mark.parametrize("messages, expected", [
    ([msg(28)], [Event(0.0, STA, ADD)]),
    # INCOMPLETE or FAILED: no MAC, nothing the daemon is to report.
    ([msg(28, lladdr=None)], []),
    # ip neigh del: FAILED then RTM_DELNEIGH, both without MAC; the MAC seen before.
    ([msg(28), msg(28, lladdr=None, t=1), msg(29, lladdr=None, t=2)], [Event(0.0, STA, ADD), Event(2, STA, DEL)]),
    ([msg(29, lladdr=None)], []),
    # Forgotten once deleted.
    ([msg(28), msg(29, lladdr=None, t=1), msg(29, lladdr=None, t=2)], [Event(0.0, STA, ADD), Event(1, STA, DEL)]),
    ([msg(28, family=10, dst="fe80::1")], []),
    ([msg(28, family=7, ifname="lan1", dst=None)], [Event(0.0, (MAC, "lan1", "0.0.0.0"), ADD)]),
    ([{"time": 1.0, "overrun": True}], []),
])
def test_changes(messages, expected):
    assert changes(messages) == expected


@pytest.mark.parametrize("made, notes, lags", [
    ([Event(1, STA, ADD)], [Event(1.5, STA, ADD)], [0.5]),
    ([Event(1, STA, ADD)], [Event(1, STA, ADD)], [0.0]),
    ([Event(1, STA, ADD)], [Event(0.5, STA, ADD)], [None]),
    ([Event(1, STA, ADD)], [Event(2, STA, DEL)], [None]),
    ([Event(1, STA, ADD)], [Event(2, (MAC, "lan1", "192.168.1.101"), ADD), Event(3, (OTHER, *STA[1:]), ADD)],
     [None]),
    # One notification covers the identical changes before it; the first after each counts.
    ([Event(1, STA, ADD), Event(2, STA, ADD), Event(4, STA, ADD)],
     [Event(6, STA, ADD), Event(3, STA, ADD)], [2, 1, 2]),
])
def test_cover(made, notes, lags):
    assert [lag for _, lag in cover(made, notes)] == lags


def ev(t, status, station=STA):
    return Event(t, station, status)


@pytest.mark.parametrize("made, until, notes, bad", [
    ([ev(1, ADD), ev(2, ADD), ev(3, DEL)], 10, [ev(4, ADD), ev(5, DEL)], False),
    ([ev(1, ADD), ev(3, DEL)], 10, [ev(4, DEL), ev(5, ADD)], True),
    # A state reached in the window never notified.
    ([ev(1, ADD), ev(3, DEL)], 10, [ev(4, ADD)], True),
    # ... but one reached after the window may still be on its way.
    ([ev(1, ADD), ev(11, DEL)], 10, [ev(4, ADD)], False),
    # A state the kernel never reached.
    ([ev(1, ADD), ev(3, DEL)], 10, [ev(4, ADD), ev(5, DEL), ev(6, ADD)], True),
    # Repeats of a notified state are fine.
    ([ev(1, ADD)], 10, [ev(2, ADD), ev(3, ADD)], False),
    ([], 10, [ev(2, ADD)], True),
])
def test_disorder(made, until, notes, bad):
    assert bool(disorder(made, [e for e in made if e.time < until], notes)) == bad


def test_decoding():
    nd = struct.pack("=B3xiHBB", 2, 7, 2, 0, 0)
    data = b"".join((
        nlmsg(28, nd + attr(1, socket.inet_aton("192.168.1.101")) + attr(2, bytes.fromhex("020000100001"))),
        nlmsg(16, b"\0" * 16),                                   # a link message: not a neighbour
        nlmsg(29, struct.pack("=B3xiHBB", 7, 7, 32, 0, 0) + attr(9, b"\1\2\3"))))
    found = list(neigh_messages(data, {7: "br-lan"}))
    assert found == [
        {"type": 28, "family": 2, "ifname": "br-lan", "state": 2, "dst": "192.168.1.101", "lladdr": MAC},
        {"type": 29, "family": 7, "ifname": "br-lan", "state": 32, "dst": None, "lladdr": None}]
    # A length beyond the datagram ends the walk.
    assert list(neigh_messages(data[:20], {7: "br-lan"})) == []


@pytest.mark.parametrize("values, p, expected", [([3, 1, 2], 50, 2), ([5], 99, 5), (list(range(1, 101)), 99, 99),
                                                 (list(range(1, 101)), 100, 100)])
def test_percentile(values, p, expected):
    assert percentile(values, p) == expected
