"""Station changes the kernel reports without the station's MAC, and changes
the daemon never received.

100 wired stations (static neighbour entries on br-lan with their forwarding
entries on eth0) are reported; 10 removed with `ip neigh del` (whose
messages carry no link-layer address) must be reported as NeighbourDeleted
with their MACs. Then, with the daemon stopped, over 6,000 neighbour changes
overrun its routing socket and, last, 20 stations get a new MAC and 10 more
are removed. After it resumes, the overrun is logged and a resync of the
neighbour table brings every station's final state to keeperd within two
minutes. The fixtures build on each other, on one daemon (reported, deleted,
resumed), and each case checks one of them, so a case runs alone too. Run
with -s to see the figures.
"""
import re
import signal
import time
from types import SimpleNamespace

import pytest
from busylan import OVERRUN, Recorder, busy_address, notifications
from rig import netlink_row, settle
from topology import build_lan, fdb, neigh

N = 100
ROUNDS = 68          # each present station alternates stale/permanent: 90 x 68 = 6,120 changes
BOUND = 120.0


def last_states(rig, ips):
    """Each station's last notified (MAC, status) on br-lan, by IPv4."""
    found = {}
    for n in notifications(rig):
        mac, ifname, ip = n.station
        if ifname == "br-lan" and ip in ips:
            found[ip] = (mac, n.status)
    return found


def sent_since(rig, t, wanted):
    """The (MAC, IPv4, status) of wanted notified at or after t."""
    return {(n.station[0], n.station[2], n.status) for n in notifications(rig) if n.time >= t} & wanted


@pytest.fixture(scope="class")
def lan(class_rig):
    """N wired stations' forwarding entries, and 20 more for their new MACs,
    then the recorder and the daemon; the figures of the cases."""
    rig = class_rig
    build_lan(rig)
    old = dict(busy_address(i)[::-1] for i in range(N))          # IPv4 -> MAC
    ips = list(old)
    gone_first, renamed, gone_later = ips[:10], ips[10:30], ips[30:40]
    new = {ip: f"02:00:00:20:00:{i:02x}" for i, ip in enumerate(renamed)}
    rig.batch([fdb(m) for m in [*old.values(), *new.values()]], "bridge")
    rec = Recorder(rig)
    d = rig.start_joined(debug=True)
    everyone = {ip: (mac, "NeighbourAdded") for ip, mac in old.items()}
    return SimpleNamespace(rig=rig, d=d, rec=rec, old=old, ips=ips, new=new, everyone=everyone,
                           gone_first=gone_first, gone_later=gone_later)


@pytest.fixture(scope="class")
def reported(lan):
    """The N stations' neighbour entries made, and how long until keeperd
    knew every one."""
    rig, ips = lan.rig, set(lan.ips)
    t = time.time()
    rig.batch([neigh(ip, mac) for ip, mac in lan.old.items()])
    rig.wait_for(lambda: last_states(rig, ips) == lan.everyone, 180, 1)
    lan.reported = time.time() - t
    return lan


@pytest.fixture(scope="class")
def deleted(reported):
    """Then the first 10 removed with `ip neigh del`, and the kernel's
    messages about them."""
    lan = reported
    rig = lan.rig
    t = time.time()
    rig.batch([f"neigh del {ip} dev br-lan" for ip in lan.gone_first])
    lan.deleted = {(lan.old[ip], ip, "NeighbourDeleted") for ip in lan.gone_first}
    rig.wait_for(lambda: sent_since(rig, t, lan.deleted) == lan.deleted, 30, 0.5)
    lan.deletions_sent = sent_since(rig, t, lan.deleted)
    lan.without = [m for m in lan.rec.messages() if m.get("time", 0) >= t and m.get("dst") in lan.gone_first]
    return lan


@pytest.fixture(scope="class")
def resumed(deleted):
    """Over 6,000 changes, 20 new MACs and 10 deletions while the daemon is
    stopped; then it resumes, and the final picture is waited for."""
    lan = deleted
    rig, d, rec, old, new = lan.rig, lan.d, lan.rec, lan.old, lan.new
    d.signal(signal.SIGSTOP)
    t_stop = time.time()
    present = [ip for ip in lan.ips if ip not in lan.gone_first]
    rig.batch([neigh(ip, old[ip], "stale" if r % 2 == 0 else "permanent") for r in range(ROUNDS) for ip in present])
    rig.batch([neigh(ip, mac) for ip, mac in new.items()] + [f"neigh del {ip} dev br-lan" for ip in lan.gone_later])
    # The recorder has a large buffer of its own and reads all the time.
    settle(lambda: len(rec.messages()), quiet=1.0, timeout=30)
    made = len([m for m in rec.messages() if m.get("time", 0) >= t_stop])
    row = netlink_row(d.pid)
    t_cont = time.time()
    d.signal(signal.SIGCONT)

    final = {**lan.everyone, **{ip: (old[ip], "NeighbourDeleted") for ip in lan.gone_first + lan.gone_later},
             **{ip: (mac, "NeighbourAdded") for ip, mac in new.items()}}
    repaired = {(mac, ip, "NeighbourAdded") for ip, mac in new.items()} | \
               {(old[ip], ip, "NeighbourDeleted") for ip in lan.gone_later}

    def done():
        return last_states(rig, set(lan.ips)) == final and sent_since(rig, t_cont, repaired) == repaired

    rig.wait_for(done, BOUND, 1)
    took = time.time() - t_cont
    # Let whatever is still queued go out: the final picture must stay.
    settle(lambda: len(notifications(rig)), quiet=5.0, timeout=60)
    after = [n for n in notifications(rig) if n.time >= t_cont]
    resync = [x for x in d.lines(level="INFO") if "resync" in x.text.lower()]
    entries = len(rig.sh("ip neigh show; bridge fdb show").stdout.splitlines())
    without = lan.without
    print(f"\nlosses: {N} stations reported in {lan.reported:.1f} s; {len(lan.gone_first)} deletions sent "
          f"{len(without)} kernel messages, {len([m for m in without if not m['lladdr']])} without MAC; "
          f"stopped: {made} changes made, routing socket drops {row[8]}, {row[4]} bytes queued; "
          f"resumed: final states in {took:.1f} s, {len(after)} notifications since; resync lines {resync}")
    return SimpleNamespace(final=final, repaired=repaired, t_cont=t_cont, took=took, made=made, row=row,
                           resync=resync, entries=entries)


class TestLosses:
    def test_stations_reported(self, reported):
        states = last_states(reported.rig, set(reported.ips))
        assert states == reported.everyone, f"{len(states)} of {N} stations reported"

    def test_deletions_reported_with_their_macs(self, deleted):
        assert deleted.deletions_sent == deleted.deleted, f"deletions reported: {sorted(deleted.deletions_sent)}"

    def test_repairs_sent(self, lan, resumed):
        got = sent_since(lan.rig, resumed.t_cont, resumed.repaired)
        assert got == resumed.repaired, sorted(resumed.repaired - got)

    def test_final_states(self, lan, resumed):
        states = last_states(lan.rig, set(lan.ips))
        wrong = {ip: (s, resumed.final[ip]) for ip, s in states.items() if s != resumed.final[ip]}
        assert wrong == {} and len(states) == N, wrong

    def test_final_states_within_the_bound(self, resumed):
        assert resumed.took <= BOUND

    def test_socket_overran(self, resumed):
        assert resumed.made > 6000 and int(resumed.row[8]) > 0, (resumed.made, resumed.row)

    def test_recorder_kept_up(self, lan, resumed):
        assert not lan.rec.overran()

    def test_overrun_logged(self, lan, resumed):
        assert lan.d.lines(level="ERROR", text=OVERRUN), lan.d.output()[-3000:]

    def test_resync_counted(self, resumed):
        """It says how many records it queued: at least the 30 repairs, at
        most the table and the known."""
        counts = [int(x) for line in resumed.resync for x in re.findall(r"\d+", line.text)]
        assert any(len(resumed.repaired) <= c <= resumed.entries + N for c in counts), \
            (resumed.resync, resumed.entries)
