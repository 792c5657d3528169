"""The figures measured in network namespaces with the netns rig of the
system tests (test/system), on the real bus (ubusd, the tests' keeperd, the
real client) unless a function is told bus="standin": station changes, the
forwarding table's size, the drain of a backlog, the capacity while a
backlog is pending with the children each served change starts and the cost
of one client run back to back, the memory after a drain and with a large
forwarding table, and the idle cost beside other programs.

Each function builds its own rig, so the figures never disturb each other,
and returns plain data; bench/run turns it into rows.
"""
import json
import os
import shlex
import signal
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

SYSTEM = Path(__file__).resolve().parent.parent / "test" / "system"
sys.path.insert(0, str(SYSTEM))
from busylan import wide_ip, widen  # noqa: E402
from rig import Rig, finished_lines, proc_status, settle, wait_for  # noqa: E402
from topology import arp_change, build_lan, fdb, neigh, station_address  # noqa: E402

# Fake forwarding entries on eth0: never neighbours, only table size.
FILLER = "06:00:{:02x}:{:02x}:{:02x}:{:02x}"

# The made-up stations of the capacity and the large table, apart from the others.
CAPACITY_BLOCK, TABLE_BLOCK = 0x30, 0x40
# What keeperd is told of each kind: notify_id and where the MAC and IPv4 text stand.
KINDS = {34: ("pv1", "pv3"), 173: ("pv2", "pv4")}
# Where memory is compared, programs start without address-space randomisation: the
# stack's random offset alone moves Private_Dirty by up to 8 KiB from one start to the next.
FIXED_LAYOUT = ("setarch", "-R")


# What the daemon must do at least for a wired station, run by the bench
# (floor-station.sh): the one-second wait, one listing, the client, the
# mesh script.
FLOOR = Path(__file__).resolve().parent / "floor-station.sh"


def wired(rig, indices):
    """Static forwarding entries on eth0 for those stations (i < 200): made
    before the daemon starts, as each entry is itself a change the daemon
    reports."""
    rig.batch([fdb(station_address(i)[0]) for i in indices], "bridge")


def fill_fdb(rig, start, stop):
    rig.batch([fdb(FILLER.format(k >> 24 & 255, k >> 16 & 255, k >> 8 & 255, k & 255)) for k in range(start, stop)],
              "bridge")


def start(rig, binary, name="daemon", prefix=()):
    d = rig.start_joined(binary=binary, name=name, prefix=prefix)
    time.sleep(0.5)  # the start-up's own link and address messages
    return d


def told(rig, ip, since):
    """keeperd's records of the wired station ip from since on (with the stand-in bus, the
    client's starts)."""
    return [r for r in rig.received(since) if r["msg"].get("pv3") == ip]


def change(rig, i, timeout=30):
    """One station change: seconds from the change until keeperd got it (with the stand-in bus,
    until the client started)."""
    mac, ip = station_address(i)
    scripts = len(rig.events("mesh"))
    t0 = float(rig.sh(f"date +%s.%N; ip {neigh(ip, mac)}").stdout)
    got = wait_for(lambda: told(rig, ip, t0), timeout)
    if not got:
        raise RuntimeError(f"no notification for {ip} within {timeout} s")
    # The change is served when its mesh script has run: the daemon is idle again.
    wait_for(lambda: len(rig.events("mesh")) > scripts, timeout)
    return got[0]["time"] - t0


def made_stations(first, count, block, wide=False):
    """(MAC, IPv4, port) of made-up stations first..first+count-1: every other one wired (its
    forwarding entry on eth0), the rest mesh stations (on wlan0), as both kinds are served. In a
    wide LAN (widen()) their addresses go beyond 192.168.1.0/24."""
    found = []
    for i in range(first, first + count):
        mac, ip = station_address(i, block=block)
        found.append((mac, wide_ip(i) if wide else ip, "eth0" if i % 2 == 0 else "wlan0"))
    return found


def reports(rig, wanted):
    """{IPv4: (time, notify_id, MAC)} of the first notification keeperd got of each station in
    wanted (with the stand-in bus, the first the client was started with)."""
    first = {}
    for r in rig.received():
        n = r["msg"]
        mac_at, ip_at = KINDS.get(n.get("notify_id"), (None, None))
        ip = n.get(ip_at)
        if ip in wanted and ip not in first:
            first[ip] = (r["time"], n["notify_id"], n.get(mac_at))
    return first


def serve(rig, d, stations, per_change):
    """Makes the stations' neighbour entries at once (one ip -batch) while the daemon is up and
    waits until each was reported and the children are done (the mesh script after the last).
    Returns the time of the batch, reports(), the time the work was done and the daemon's own
    CPU seconds from the batch to then (user and system, its children not counted: from the
    clock ticks of utime and stime, and the scheduler's run time to the nanosecond);
    per_change bounds the wait."""
    wanted = {ip for _, ip, _ in stations}
    cpu0 = cpu_seconds(d.pid), run_seconds(d.pid)
    t0 = time.time()
    rig.batch([neigh(ip, mac) for mac, ip, _ in stations])
    wait_for(lambda: len(reports(rig, wanted)) == len(stations), len(stations) * per_change + 60, 1)
    # Quiet for longer than the 5 s a daemon may put the mesh script off.
    settle(lambda: (len(rig.events()), len(rig.received())), quiet=6.0, timeout=60)
    return t0, reports(rig, wanted), time.time(), (cpu_seconds(d.pid) - cpu0[0], run_seconds(d.pid) - cpu0[1])


def cpu_seconds(pid):
    """The process's own user and system time (children not included)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_seconds(pid):
    """The process's time on a CPU by the scheduler's count (/proc/PID/schedstat), children not
    included."""
    return int(Path(f"/proc/{pid}/schedstat").read_text().split()[0]) / 1e9


def wrong_kinds(stations, got):
    """Stations reported with the other kind, or with another MAC: a wired one is an ARP change
    (34), a mesh one master_neigh_add (173)."""
    want = {ip: (34 if port == "eth0" else 173, mac) for mac, ip, port in stations}
    return sum(1 for ip, (_, kind, mac) in got.items() if want[ip] != (kind, mac))


def children(events, daemon_pid, since, until=float("inf"), clients=0):
    """The processes started for the daemon's work from since to until, counted from the
    stand-ins' records (each names its parent). `direct`: the daemon's own children, that is
    the records whose parent is the daemon and the parents of the others, which are shells the
    daemon started (popen's sh -c of a pipeline, the sh -c of the mesh script). `all`: those,
    the other records, and two greps for each brctl a shell ran (its pipeline's grep X | grep
    MAC). The stand-ins' own helpers (their wrapper's sed, brctl's bridge) are no work of the
    daemon's and are left out. clients: the real client's runs, which no stand-in records (on
    the real bus with keeperd there throughout, the notifications keeperd got in the window:
    nothing is sent twice)."""
    mine = [e for e in events if since <= e["time"] < until]
    by_shell = [e for e in mine if e["ppid"] != daemon_pid]
    shells = {e["ppid"] for e in by_shell}
    greps = 2 * sum(e["prog"] == "brctl" for e in by_shell)
    records = Counter(e["prog"] for e in mine)
    records["ubus"] += clients
    return {"direct": len(mine) - len(by_shell) + len(shells) + clients,
            "all": len(mine) + len(shells) + greps + clients,
            "records": dict(records), "shells": len(shells), "greps": greps}


def clients_between(rig, since, until):
    """The real client's runs from since to until: the notifications keeperd got then (none with
    the stand-in bus, whose runs are among its records)."""
    return 0 if rig.bus == "standin" else sum(since <= r["time"] < until for r in rig.received())


def one_call(rig, msg, n):
    """Seconds of each of n runs of `ubus call keeperd notify JSON` back to back in the rig, as
    the daemon runs it (the client on the rig's PATH, the message's compact JSON), timed by the
    shell's own clock ($EPOCHREALTIME), so that no other program starts between two runs."""
    text = shlex.quote(json.dumps(msg, separators=(",", ":")))
    out = rig.sh(f"t=$EPOCHREALTIME; for _ in $(seq {n}); do ubus call keeperd notify {text} >/dev/null; "
                 "t=\"$t $EPOCHREALTIME\"; done; echo \"$t\"").stdout
    stamps = [float(x) for x in out.split()]
    return [b - a for a, b in zip(stamps, stamps[1:])]


def capacity(workdir, binary, n, name, bus="real", calls=0, drained=None):
    """n distinct stations made at once while the daemon is up (half wired, half mesh, in a wide
    LAN), so the queue stays full until the last is served: when each was first reported, the
    changes served a minute from the first report to the last, the children started, the
    daemon's own CPU time over the drain, and the memory afterwards; then, on the real bus, the
    seconds of each of `calls` client runs back to back with the last message keeperd got
    (one_call), once drained() returns (the bench's wait for the other rigs beside)."""
    with Rig(workdir / f"capacity-{name}", bus=bus) as rig:
        build_lan(rig)
        widen(rig)
        stations = made_stations(0, n, CAPACITY_BLOCK, wide=True)
        rig.batch([fdb(mac, port) for mac, _, port in stations], "bridge")
        d = start(rig, binary, f"daemon-{name}", FIXED_LAYOUT)
        t0, got, done, (cpu, run) = serve(rig, d, stations, 2.0)
        times = sorted(t - t0 for t, _, _ in got.values())
        span = times[-1] - times[0] if len(times) > 1 else None
        out = {"n": n, "bus": bus, "served": len(got), "wrong_kind": wrong_kinds(stations, got), "times": times,
               "served_per_min": (len(times) - 1) / span * 60 if span else None,
               "children": children(rig.events(), d.pid, t0, done, clients_between(rig, t0, done)),
               "cpu": cpu, "cpu_per_change": cpu / len(got) if got else None, "run": run,
               "memory": memory(d.pid)}
        if drained:
            drained()
        if bus == "real" and calls and got:
            out["one_call"] = one_call(rig, rig.received()[-1]["msg"], calls)
        return out


def table_memory(workdir, daemons, entries, n):
    """Memory with a large forwarding table: each daemon ({name: binary}) in turn in one rig with
    `entries` entries in br-lan's table, just started, and after n station changes made at once
    were served."""
    with Rig(workdir / "table") as rig:
        build_lan(rig)
        groups = {name: made_stations(k * n, n, TABLE_BLOCK) for k, name in enumerate(daemons)}
        rig.batch([fdb(mac, port) for group in groups.values() for mac, _, port in group], "bridge")
        fill_fdb(rig, 0, max(0, entries - fdb_entries(rig)))
        out = {"entries": fdb_entries(rig), "changes": n}
        for name, binary in daemons.items():
            d = start(rig, binary, f"daemon-{name}", FIXED_LAYOUT)
            before = memory(d.pid)
            t0, got, _, _ = serve(rig, d, groups[name], 5.0)
            out[name] = {"before": before, "after": memory(d.pid), "served": len(got),
                         "wrong_kind": wrong_kinds(groups[name], got),
                         "seconds": max((t - t0 for t, _, _ in got.values()), default=None)}
            d.proc.kill()
            d.wait()
    return out


def floor(rig, i):
    """The bench's own run of the same work for station i, after the daemon's: seconds until
    keeperd got it (with the stand-in bus, until the client started), for the listing, and for
    the whole."""
    mac, ip = station_address(i)
    note = json.dumps(arp_change(mac, "br-lan", ip), separators=(",", ":"))
    times = [float(t) for t in rig.sh(f"{FLOOR} {shlex.quote(note)}").stdout.split()]
    got = wait_for(lambda: told(rig, ip, times[0]), 10)
    return {"to_ubus": got[0]["time"] - times[0], "listing": times[2] - times[1], "cycle": times[3] - times[0]}


def fdb_entries(rig):
    """Entries of br-lan's forwarding table, as brctl lists them."""
    return sum(e.get("master") == "br-lan" for e in json.loads(rig.sh("bridge -j fdb show br br-lan").stdout))


def station_changes(workdir, binary, sizes, reps, more_reps):
    """Change to ubus start beside the floor at each forwarding-table size:
    reps changes at the first (the quiet LAN), more_reps at the others. The
    table grows while the daemon is down, as each entry is itself a change."""
    out = []
    with Rig(workdir / "station") as rig:
        build_lan(rig)
        d, k, filled = None, 0, 0
        for n, size in enumerate(sizes):
            count = reps if n == 0 else more_reps
            if d:
                d.proc.kill()
                d.wait()
            wired(rig, range(k, k + count))
            more = max(0, size - fdb_entries(rig))
            fill_fdb(rig, filled, filled + more)
            filled += more
            got = {"size": size, "entries": fdb_entries(rig), "changes": [], "floor": []}
            d = start(rig, binary, f"daemon-fdb{size}")
            for _ in range(count):
                got["changes"].append(change(rig, k, timeout=60 + size / 100))
                got["floor"].append(floor(rig, k))
                k += 1
            out.append(got)
    return out


def drain(workdir, binary, n):
    """n changes made while the daemon is stopped; seconds after SIGCONT at
    which each station was first reported, and how many never were."""
    with Rig(workdir / "drain") as rig:
        build_lan(rig)
        wired(rig, range(n))
        d = start(rig, binary)
        d.signal(signal.SIGSTOP)
        rig.batch([neigh(ip, mac) for mac, ip in map(station_address, range(n))])
        time.sleep(0.5)
        t0 = time.time()
        d.signal(signal.SIGCONT)
        wanted = {station_address(i)[1] for i in range(n)}

        def reported():
            first = {}
            for r in rig.received():
                ip = r["msg"].get("pv3")
                if ip in wanted:
                    first.setdefault(ip, r["time"] - t0)
            return first

        wait_for(lambda: len(reported()) == n, timeout=n * 3 + 60, interval=1)
        first = reported()
        lost = [line for line in finished_lines(rig.dir / "daemon.out") if "were lost" in line]
        overrun = bool(lost) or any("were lost" in r["msg"] for r in rig.syslog())
    return {"n": n, "times": sorted(first.values()), "lost": n - len(first), "overrun": overrun}


class Program:
    """A program in the rig's namespaces, started with a clean environment and a fixed layout."""

    def __init__(self, rig, name, argv):
        self.name = name
        self.proc = rig.spawn([*FIXED_LAYOUT, *argv], name=name, stdout=subprocess.DEVNULL)

    def status(self, field):
        try:
            return int(proc_status(self.proc.pid)[field].split()[0])
        except (OSError, KeyError):
            raise RuntimeError(f"{self.name}: no {field} (exited with {self.proc.poll()})") from None

    def memory(self):
        return memory(self.proc.pid)


def memory(pid):
    """Private_Dirty, Pss and Rss in KiB from smaps_rollup."""
    found = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        key, _, rest = line.partition(":")
        found[key] = int(rest.split()[0])
    return {"private_dirty": found["Private_Dirty"], "pss": found["Pss"], "rss": found["Rss"]}


def flush(paths):
    """Freshly written files out of the page cache: their dirty pages would
    count as the mapping process's private dirty memory."""
    os.sync()
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def idle(workdir, programs, copies, seconds):
    """Idle wake-ups (voluntary context switches) a minute and memory of each
    program in programs ({name: argv}), copies of each, side by side in one
    rig with a quiet LAN."""
    with Rig(workdir / "idle") as rig:
        build_lan(rig)
        rig.sh("mkdir -p /opt/arpwatch && touch /opt/arpwatch/arp.dat")
        running = [Program(rig, f"{name}-{c}", argv) for name, argv in programs.items() for c in range(copies)]
        time.sleep(3)  # start-up done and the link's first messages read
        before = {p.name: p.status("voluntary_ctxt_switches") for p in running}
        t0 = time.monotonic()
        time.sleep(seconds)
        minutes = (time.monotonic() - t0) / 60
        out = {}
        for p in running:
            name = p.name.rsplit("-", 1)[0]
            got = out.setdefault(name, {"wakeups_per_min": [], "private_dirty": [], "pss": [], "rss": []})
            got["wakeups_per_min"].append((p.status("voluntary_ctxt_switches") - before[p.name]) / minutes)
            for key, value in p.memory().items():
                got[key].append(value)
    return out
