"""The figures measured in network namespaces with the netns rig of the
system tests (test/system): station changes, the forwarding table's size,
the drain of a backlog, and the idle cost beside other programs.

Each function builds its own rig, so the figures never disturb each other,
and returns plain data; bench/run turns it into rows.
"""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

SYSTEM = Path(__file__).resolve().parent.parent / "test" / "system"
sys.path.insert(0, str(SYSTEM))
from rig import Rig, finished_lines, proc_status, wait_for  # noqa: E402
from topology import arp_change, build_lan, fdb, neigh, notice, station_address  # noqa: E402

# Fake forwarding entries on eth0: never neighbours, only table size.
FILLER = "06:00:{:02x}:{:02x}:{:02x}:{:02x}"


# What the daemon must do at least for a wired station, run by the bench:
# the one-second pause, the own-address and the wired-port pipelines, the
# client, the mesh script. Prints the time before, after the pause, after
# the pipelines, and at the end.
FLOOR = """
mac={mac}
date +%s.%N
sleep 1
date +%s.%N
brctl showmacs br-lan | grep yes | grep "$mac" >/dev/null
brctl showmacs br-lan | grep eth0 | grep "$mac" >/dev/null
date +%s.%N
ubus call keeperd notify '{json}' >/dev/null
/opt/tessera/scripts/get_sta_mac_from_slave.sh
date +%s.%N
"""


def wired(rig, indices):
    """Static forwarding entries on eth0 for those stations (i < 200): made
    before the daemon starts, as each entry is itself a change the daemon
    reports."""
    rig.batch([fdb(station_address(i)[0]) for i in indices], "bridge")


def fill_fdb(rig, start, stop):
    rig.batch([fdb(FILLER.format(k >> 24 & 255, k >> 16 & 255, k >> 8 & 255, k & 255)) for k in range(start, stop)],
              "bridge")


def start(rig, binary, name="daemon"):
    d = rig.start_joined(binary=binary, name=name)
    time.sleep(0.5)  # the start-up's own link and address messages
    return d


def calls(rig, prog, ppid=None, ip=None):
    found = []
    for e in rig.events(prog):
        if ppid is not None and e["ppid"] != ppid:
            continue
        if ip is not None and notice(e).get("pv3") != ip:
            continue
        found.append(e)
    return found


def change(rig, d, i, timeout=30):
    """One station change: seconds from the change to the daemon's ubus start."""
    mac, ip = station_address(i)
    scripts = len(calls(rig, "mesh"))
    t0 = float(rig.sh(f"date +%s.%N; ip {neigh(ip, mac)}").stdout)
    got = wait_for(lambda: calls(rig, "ubus", d.pid, ip), timeout)
    if not got:
        raise RuntimeError(f"no notification for {ip} within {timeout} s")
    # The change is served when its mesh script has run: the daemon is idle again.
    wait_for(lambda: len(calls(rig, "mesh")) > scripts, timeout)
    return got[0]["time"] - t0


def floor(rig, i, daemon_pid):
    """The bench's own run of the same work for station i: seconds to the
    ubus start, for the pipelines, and for the whole."""
    mac, ip = station_address(i)
    note = json.dumps(arp_change(mac, "br-lan", ip))
    times = [float(t) for t in rig.sh(FLOOR.format(mac=mac, json=note)).stdout.split()]
    got = wait_for(lambda: [e for e in calls(rig, "ubus", ip=ip) if e["ppid"] != daemon_pid], 10)
    return {"to_ubus": got[0]["time"] - times[0], "pipelines": times[2] - times[1], "cycle": times[3] - times[0]}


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
                got["changes"].append(change(rig, d, k, timeout=60 + size / 100))
                got["floor"].append(floor(rig, k, d.pid))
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
            for e in calls(rig, "ubus", d.pid):
                ip = notice(e).get("pv3")
                if ip in wanted:
                    first.setdefault(ip, e["time"] - t0)
            return first

        wait_for(lambda: len(reported()) == n, timeout=n * 3 + 60, interval=1)
        first = reported()
        lost = [line for line in finished_lines(rig.dir / "daemon.out") if "were lost" in line]
        overrun = bool(lost) or any("were lost" in r["msg"] for r in rig.syslog())
    return {"n": n, "times": sorted(first.values()), "lost": n - len(first), "overrun": overrun}


class Program:
    """A program in the rig's namespaces, started with a clean environment."""

    def __init__(self, rig, name, argv):
        self.name = name
        self.proc = rig.spawn(argv, name=name, stdout=subprocess.DEVNULL)

    def status(self, field):
        try:
            return int(proc_status(self.proc.pid)[field].split()[0])
        except (OSError, KeyError):
            raise RuntimeError(f"{self.name}: no {field} (exited with {self.proc.poll()})") from None

    def memory(self):
        """Private_Dirty, Pss and Rss in KiB from smaps_rollup."""
        found = {}
        for line in Path(f"/proc/{self.proc.pid}/smaps_rollup").read_text().splitlines()[1:]:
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
