"""Station changes the kernel reports without the station's MAC, and changes
the daemon never received.

100 wired stations (static neighbour entries on br-lan with their forwarding
entries on eth0) are reported; 10 removed with `ip neigh del` (whose
messages carry no link-layer address) must be reported as NeighbourDeleted
with their MACs. Then, with the daemon stopped, over 6,000 neighbour changes
overrun its routing socket and, last, 20 stations get a new MAC and 10 more
are removed. After it resumes, the overrun is logged and a resync of the
neighbour table brings every station's final state to keeperd within two
minutes. Run with -s to see the figures.
"""
import re
import signal
import time

from busylan import OVERRUN, Recorder, ip_batch, notifications, station_address
from rig import joined, netlink_row, settle
from topology import build_lan

N = 100
ROUNDS = 68          # each present station alternates stale/permanent: 90 x 68 = 6,120 changes
BOUND = 120.0


def neigh(ip, mac, nud="permanent"):
    return f"neigh replace {ip} lladdr {mac} nud {nud} dev br-lan"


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


def test_losses(rig):
    build_lan(rig)
    old = dict(station_address(i)[::-1] for i in range(N))          # IPv4 -> MAC
    ips = list(old)
    gone_first, renamed, gone_later = ips[:10], ips[10:30], ips[30:40]
    new = {ip: f"02:00:00:20:00:{i:02x}" for i, ip in enumerate(renamed)}
    ip_batch(rig, [f"fdb add {m} dev eth0 master static" for m in [*old.values(), *new.values()]], "bridge")
    rec = Recorder(rig)
    d = rig.start_daemon(debug=True)
    assert rig.wait_for(lambda: joined(d.pid), 10), d.output()[-2000:]

    t = time.time()
    ip_batch(rig, [neigh(ip, mac) for ip, mac in old.items()])
    everyone = {ip: (mac, "NeighbourAdded") for ip, mac in old.items()}
    assert rig.wait_for(lambda: last_states(rig, set(ips)) == everyone, 180, 1), \
        f"{len(last_states(rig, set(ips)))} of {N} stations reported"
    reported = time.time() - t

    t = time.time()
    ip_batch(rig, [f"neigh del {ip} dev br-lan" for ip in gone_first])
    deleted = {(old[ip], ip, "NeighbourDeleted") for ip in gone_first}
    assert rig.wait_for(lambda: sent_since(rig, t, deleted) == deleted, 30, 0.5), \
        f"deletions reported: {sorted(sent_since(rig, t, deleted))}"
    without = [m for m in rec.messages() if m.get("time", 0) >= t and m.get("dst") in gone_first]

    d.signal(signal.SIGSTOP)
    t_stop = time.time()
    present = [ip for ip in ips if ip not in gone_first]
    ip_batch(rig, [neigh(ip, old[ip], "stale" if r % 2 == 0 else "permanent") for r in range(ROUNDS) for ip in present])
    ip_batch(rig, [neigh(ip, mac) for ip, mac in new.items()] + [f"neigh del {ip} dev br-lan" for ip in gone_later])
    # The recorder has a large buffer of its own and reads all the time.
    settle(lambda: len(rec.messages()), quiet=1.0, timeout=30)
    made = len([m for m in rec.messages() if m.get("time", 0) >= t_stop])
    row = netlink_row(d.pid)
    t_cont = time.time()
    d.signal(signal.SIGCONT)

    final = {**everyone, **{ip: (old[ip], "NeighbourDeleted") for ip in gone_first + gone_later},
             **{ip: (mac, "NeighbourAdded") for ip, mac in new.items()}}
    repaired = {(mac, ip, "NeighbourAdded") for ip, mac in new.items()} | \
               {(old[ip], ip, "NeighbourDeleted") for ip in gone_later}

    def done():
        return last_states(rig, set(ips)) == final and sent_since(rig, t_cont, repaired) == repaired

    rig.wait_for(done, BOUND, 1)
    took = time.time() - t_cont
    # Let whatever is still queued go out: the final picture must stay.
    settle(lambda: len(notifications(rig)), quiet=5.0, timeout=60)
    after = [n for n in notifications(rig) if n.time >= t_cont]
    resync = [l for l in d.lines(level="INFO") if "resync" in l.text.lower()]
    entries = len(rig.sh("ip neigh show; bridge fdb show").stdout.splitlines())
    print(f"\nlosses: {N} stations reported in {reported:.1f} s; {len(gone_first)} deletions sent "
          f"{len(without)} kernel messages, {len([m for m in without if not m['lladdr']])} without MAC; "
          f"stopped: {made} changes made, routing socket drops {row[8]}, {row[4]} bytes queued; "
          f"resumed: final states in {took:.1f} s, {len(after)} notifications since; resync lines {resync}")

    assert sent_since(rig, t_cont, repaired) == repaired, sorted(repaired - sent_since(rig, t_cont, repaired))
    wrong = {ip: (s, final[ip]) for ip, s in last_states(rig, set(ips)).items() if s != final[ip]}
    assert wrong == {} and len(last_states(rig, set(ips))) == N, wrong
    assert took <= BOUND
    assert made > 6000 and int(row[8]) > 0, (made, row)
    assert not rec.overran()
    assert d.lines(level="ERROR", text=OVERRUN), d.output()[-3000:]
    # It says how many records it queued: at least the 30 repairs, at most the table and the known.
    counts = [int(x) for l in resync for x in re.findall(r"\d+", l.text)]
    assert any(len(repaired) <= c <= entries + N for c in counts), (resync, entries)
