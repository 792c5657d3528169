"""What keeperd is told arrives: a notification that cannot reach keeperd
(keeperd gone, ubusd killed) is kept and sent again once it is back, in the
order it was made, and every station's final state reaches keeperd; the
daemon says so once when delivery starts failing and once when it works
again. A message keeperd refuses is said and never sent again, and a slow
keeperd loses nothing. A keeperd that is there but fails calls (answers an
error, or too late) gets each notification at most twice and holds back
nobody, and its picture ends as the kernel's once it answers again.
"""
import json
import re
import time

import pytest
from rig import wait_for
from topology import LAN_BRIDGE, fdb, mesh_event, neigh, station_address

# Per kind of change during an outage: joins, leaves and MAC changes.
N = 5


def lan(rig, count, block, debug=True):
    """br-lan and count made-up mesh stations (their MACs, and the MACs they
    change to, on wlan0), none a neighbour yet; the daemon started."""
    rig.sh(f"{LAN_BRIDGE} && ip link add wlan0 type veth peer name wlan0-p && ip link set wlan0 master br-lan "
           "&& ip link set wlan0 up")
    stations = [station_address(i, block=block) for i in range(count)]
    moved = [station_address(i, block=block + 1)[0] for i in range(count)]
    rig.batch([fdb(mac, "wlan0") for mac in [m for m, _ in stations] + moved], "bridge")
    return stations, moved, rig.start_joined(debug=debug)


def last_told(rig, since):
    """The last notification keeperd got for each address since then."""
    last = {}
    for r in rig.received(since):
        last[r["msg"]["pv4"]] = r["msg"]
    return last


def told_of(rig, ip, since):
    return [r["msg"] for r in rig.received(since) if r["msg"].get("pv4") == ip]


def keeperd_gone(rig):
    rig.stop_keeperd()


def keeperd_back(rig):
    rig.start_keeperd()


def ubusd_killed(rig):
    rig.kill_ubusd()


def ubusd_back(rig):
    rig.start_ubusd()


# How the bus breaks and mends, the status the first failed client ends
# with, and how long the outage lasts.
OUTAGES = {
    "keeperd stopped for 30 s": (keeperd_gone, keeperd_back, 4, 30),
    "ubusd killed, started again 10 s later": (ubusd_killed, ubusd_back, 255, 10),
}


@pytest.mark.parametrize("brk, mend, status, seconds", OUTAGES.values(), ids=OUTAGES)
def test_every_final_state_arrives_after_an_outage(rig, brk, mend, status, seconds):
    stations, moved, d = lan(rig, 4 * N, block=0x20)
    leave, change, join = stations[:N], stations[N:2 * N], stations[2 * N:]
    before = time.time()
    rig.batch([neigh(ip, mac) for mac, ip in leave + change])
    assert wait_for(lambda: len(last_told(rig, before)) == 2 * N, 15), rig.received(before)

    broken = time.time()
    brk(rig)
    rig.batch([neigh(ip, mac) for mac, ip in join]
              + [f"neigh del {ip} dev br-lan" for _, ip in leave]
              + [neigh(ip, new) for (_, ip), new in zip(change, moved[N:2 * N])])
    unreachable = f"keeperd unreachable (status {status}), notifications are kept and sent again\n"
    assert wait_for(lambda: d.lines(level="ERROR", text=unreachable), 15), d.output()[-3000:]
    # The outage itself: the daemon keeps reading the kernel meanwhile.
    time.sleep(max(0.0, broken + seconds - time.time()))
    mended = time.time()
    mend(rig)

    want = {ip: mesh_event(mac, "br-lan", ip) for mac, ip in join}
    want.update({ip: mesh_event(mac, "br-lan", ip, "NeighbourDeleted") for mac, ip in leave})
    want.update({ip: mesh_event(new, "br-lan", ip) for (_, ip), new in zip(change, moved[N:2 * N])})
    assert wait_for(lambda: last_told(rig, broken) == want, 15), (last_told(rig, broken), d.output()[-3000:])
    print(f"\nevery final state {time.time() - mended:.1f} s after the bus was back")
    # Each station once, in the order its changes were made.
    for ip, final in want.items():
        assert told_of(rig, ip, broken) == [final], ip
    assert len(d.lines(level="ERROR", text="keeperd unreachable")) == 1
    back = d.lines(level="NOTICE", text="keeperd reached again after ")
    assert len(back) == 1 and re.search(r" s, notifications delivered late: [1-4]\n$", back[0].text), back


def test_refused_message_is_said_and_not_sent_again(rig):
    (first, second), _, d = lan(rig, 2, block=0x30)
    rig.start_keeperd(status=2)
    t = time.time()
    rig.sh("ip " + neigh(first[1], first[0]))
    assert wait_for(lambda: d.lines(level="ERROR", text="keeperd refused"), 15), d.output()[-3000:]
    [line] = d.lines(level="ERROR", text="keeperd refused")
    assert line.func == "evrelayd_refusedDelivery"
    # keeperd's own status, not the client's exit status (254).
    assert line.text.startswith("keeperd refused NOTIFY_OSTREL_FROM_TESSERA with status 2, not sent again: {")
    assert first[0] in line.text
    # A window for a wrong try again: kept ones go again after 1 s.
    time.sleep(3)
    assert told_of(rig, first[1], t) == [mesh_event(first[0], "br-lan", first[1])]
    # Nothing is held back by it.
    rig.start_keeperd()
    rig.sh("ip " + neigh(second[1], second[0]))
    assert wait_for(lambda: told_of(rig, second[1], t), 15)
    assert len(d.lines(level="ERROR")) == 1


def test_slow_keeperd_loses_nothing(rig):
    stations, _, d = lan(rig, 12, block=0x40)
    rig.start_keeperd(delay_ms=2000)
    t = time.time()
    rig.batch([neigh(ip, mac) for mac, ip in stations])
    want = {ip: mesh_event(mac, "br-lan", ip) for mac, ip in stations}
    assert wait_for(lambda: last_told(rig, t) == want, 30), last_told(rig, t)
    assert all(len(told_of(rig, ip, t)) == 1 for ip in want)
    assert d.lines(level="ERROR") == []


def picture(rig, since):
    """keeperd's picture from what it answered 0 to: the MAC of each
    address it was last told is present."""
    last = {}
    for r in rig.received(since):
        if r["status"] == 0:
            last[r["msg"]["pv4"]] = r["msg"]
    return {ip: m["pv2"] for ip, m in last.items() if m["pv5"] == "NeighbourAdded"}


# keeperd there, but failing every call for a while: the status it answers,
# how late, and for how many seconds.
FAILING = {
    "keeperd answers status 4 for 30 s": (4, 0, 30),
    "keeperd answers status 7 for 30 s": (7, 0, 30),
    "keeperd answers 40 s late for 45 s": (0, 40000, 45),
}


@pytest.mark.parametrize("status, delay_ms, seconds", FAILING.values(), ids=FAILING)
def test_a_failing_keeperd_holds_back_nothing(rig, status, delay_ms, seconds):
    stations, moved, d = lan(rig, 2 * N, block=0x50)
    leave, change = stations[:N], stations[N:]
    rig.start_keeperd(status=status, delay_ms=delay_ms, until_ms=seconds * 1000)
    t = time.time()
    # Every state of a station distinct: joins, then new MACs and leaves, the
    # changes spread over the time keeperd fails its calls.
    rig.batch([neigh(ip, mac) for mac, ip in stations])
    time.sleep(seconds / 3)
    rig.batch([neigh(ip, new) for (_, ip), new in zip(change, moved[N:])])
    time.sleep(seconds / 3)
    rig.batch([f"neigh del {ip} dev br-lan" for _, ip in leave])

    want = {ip: new for (_, ip), new in zip(change, moved[N:])}
    assert wait_for(lambda: picture(rig, t) == want, seconds + 90), (picture(rig, t), d.output()[-3000:])
    print(f"\nkeeperd's picture right {time.time() - t - seconds:.1f} s after it answered again")
    copies = {}
    for r in rig.received(t):
        key = (json.dumps(r["msg"]), r["status"] == 0)
        copies[key] = copies.get(key, 0) + 1
    assert max(copies.values()) <= 2, [k for k, n in copies.items() if n > 2]
    assert d.lines(level="ERROR", text="keeperd failed NOTIFY_OSTREL_FROM_TESSERA twice, last with status ")
    # keeperd was there all along: no outage.
    assert not d.lines(text="keeperd unreachable")


def test_a_frozen_bus_is_one_outage_and_the_default_build_says_its_end(rig):
    """ubusd frozen past the clients' bound: the clients killed at it fold
    into the outage's one line, the outage counts from the first call that
    failed, not from the kill, and the default build logs its end."""
    stations, _, d = lan(rig, 4, block=0x60, debug=False)
    rig.stop_ubusd()
    frozen = time.time()
    rig.batch([neigh(ip, mac) for mac, ip in stations])

    def said(priority):
        return [r["msg"] for r in rig.syslog() if r["priority"] == priority]

    assert wait_for(lambda: said(3), 50), rig.syslog()
    time.sleep(max(0.0, frozen + 40 - time.time()))
    rig.cont_ubusd()
    want = {ip: mesh_event(mac, "br-lan", ip) for mac, ip in stations}
    assert wait_for(lambda: last_told(rig, frozen) == want, 30), last_told(rig, frozen)
    assert wait_for(lambda: said(5), 10), rig.syslog()
    [back] = said(5)
    assert re.search(r"\}:keeperd reached again after [\d.]+ s, notifications delivered late: [1-4]\n$", back), back
    assert float(re.search(r"after ([\d.]+) s", back).group(1)) >= 30, back
    [error] = said(3)
    assert error.endswith("}:keeperd unreachable (ubus killed at its bound), notifications are kept and sent again\n")
