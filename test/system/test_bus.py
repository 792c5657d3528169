"""The rig's bus, without a daemon: what the real client (as the daemon runs
it, standard error no terminal) meets in each state the rig can put the
bus in, and that keeperd records what it is given. The daemon's tests of
failed deliveries build on these states.
"""
import json
import time

import pytest

NOTE = {"notify_id": 94, "type": False, "pn1": "tc_mode", "pv1": "ptm"}


def keeperd_gone(rig):
    rig.stop_keeperd()


def keeperd_unregistered(rig):
    rig.start_keeperd(registered=False)


def ubusd_killed(rig):
    rig.kill_ubusd()


def ubusd_back(rig):
    rig.kill_ubusd()
    rig.start_ubusd()


def keeperd_refuses(rig):
    rig.start_keeperd(status=2)


def keeperd_slow(rig):
    rig.start_keeperd(delay_ms=2000)


# How the bus is put, the client's exit status, whether keeperd records the
# message, and the least the call takes (s).
STATES = {
    "up": (lambda rig: None, 0, True, 0),
    "keeperd gone": (keeperd_gone, 4, False, 0),
    "keeperd unregistered": (keeperd_unregistered, 4, False, 0),
    "ubusd killed": (ubusd_killed, 255, False, 0),
    "ubusd killed and started again": (ubusd_back, 0, True, 0),
    "keeperd answers status 2": (keeperd_refuses, 254, True, 0),
    "keeperd answers 2 s late": (keeperd_slow, 0, True, 2),
}


def call(rig):
    """One call as the daemon makes it; (exit status, seconds)."""
    t = time.monotonic()
    r = rig.sh(f"ubus call keeperd notify '{json.dumps(NOTE)}' >/dev/null", check=False)
    return r.returncode, time.monotonic() - t


@pytest.mark.parametrize("put, status, recorded, least", STATES.values(), ids=STATES)
def test_client_in_each_state(rig, put, status, recorded, least):
    put(rig)
    got, took = call(rig)
    assert got == status
    assert took >= least
    assert [r["msg"] for r in rig.received()] == ([NOTE] if recorded else [])


def test_stopped_ubusd_blocks_the_client(rig):
    rig.stop_ubusd()
    r = rig.sh(f"timeout 3 ubus call keeperd notify '{json.dumps(NOTE)}'", check=False)
    assert r.returncode == 124, "the client did not block"
    rig.cont_ubusd()
    assert call(rig)[0] == 0
    assert [r["msg"] for r in rig.received()] == [NOTE]
