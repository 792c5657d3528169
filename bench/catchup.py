"""A flood larger than the queue: N distinct stations made at once (one ip -batch of
permanent neighbour entries) while the daemon is up, with compiled stand-ins for ubus,
brctl and the mesh script (bench/quick-standin.cpp), so that what is measured is the
daemon's catching up: the time a change from the batch to the last station's report, the
daemon's CPU time a change, its socket() calls (perf's syscall tracepoint) and its
Private_Dirty afterwards. Every size and daemon runs at once, each in a rig of its own, so
that all meet the same load.

    python3 bench/catchup.py [--daemon NAME=BIN ...] [--sizes 4096,16384,65536] [--out DIR]

measure() is the interface bench/run uses.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import netns  # noqa: E402
from netns import Rig, build_lan, settle, wait_for  # noqa: E402

SIZES = (4096, 16384, 65536)
# br-lan's /24 becomes a /15 (192.168.0.0 to 192.169.255.255): 65,536 made-up stations from
# 192.168.2.0 on, and the most stations the daemon remembers.
BRIDGE = "192.168.1.1"
FIRST = (192 << 24) | (168 << 16) | (2 << 8)
STANDIN = ROOT / "bench" / "quick-standin.cpp"
STANDIN_AT = ("/opt/evr-bin/ubus", "/opt/evr-bin/brctl", "/opt/tessera/scripts/get_sta_mac_from_slave.sh")


def build_standin(build_dir):
    out = Path(build_dir) / "quick-standin"
    subprocess.run(["g++", "-std=c++17", "-O2", "-static", "-Wall", "-Wextra", "-Werror", "-o", str(out), str(STANDIN)],
                   check=True)
    return out


def station(i):
    """MAC and IPv4 of made-up station i (i below 65,536)."""
    a = FIRST + i
    return f"02:5c:00:{i >> 16 & 255:02x}:{i >> 8 & 255:02x}:{i & 255:02x}", \
        f"{a >> 24 & 255}.{a >> 16 & 255}.{a >> 8 & 255}.{a & 255}"


def reported(log):
    """{IPv4: time of its first report} of the stand-in's log."""
    first = {}
    if not log.exists():
        return first
    for line in log.read_bytes().splitlines():
        stamp, _, text = line.partition(b" ")
        try:
            note = json.loads(text)
        except ValueError:
            continue  # a line still being written
        ip = note.get("pv4") if note.get("notify_id") == 173 else note.get("pv3")
        first.setdefault(ip, float(stamp))
    return first


class Sockets:
    """socket() calls of a process, counted by perf on the syscall tracepoint (None without perf)."""

    def __init__(self, pid, path):
        self.path, self.proc = path, None
        if shutil.which("perf"):
            self.proc = subprocess.Popen(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_socket", "-o", str(path),
                                          "-p", str(pid)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)
        for line in self.path.read_text().splitlines():
            if "sys_enter_socket" in line:
                count = line.split(",")[0]
                return int(count) if count.isdigit() else None
        return None


def flood(workdir, binary, standin, n):
    """n stations made at once with the daemon up: the figures of its catching up."""
    # No bus: the compiled stand-in takes the client's place (on the real bus, /opt/evr-bin/ubus
    # is a link to the real client, which the copy would overwrite).
    with Rig(workdir, bus="standin") as rig:
        build_lan(rig)
        rig.sh(f"ip addr del {BRIDGE}/24 dev br-lan && ip addr add {BRIDGE}/15 dev br-lan")
        rig.sh(" && ".join(f"cp {standin} {path}" for path in STANDIN_AT))
        log = rig.dir / "notify.log"
        d = rig.start_joined(binary=binary, name="daemon", env={"EVR_NOTIFY_LOG": str(log)},
                             prefix=netns.FIXED_LAYOUT)
        time.sleep(0.5)  # the start-up's own link and address messages
        stations = [station(i) for i in range(n)]
        wanted = {ip for _, ip in stations}
        sockets = Sockets(d.pid, rig.dir / "perf.txt")
        time.sleep(0.5)  # perf attached
        cpu0 = netns.cpu_seconds(d.pid)
        t0 = time.time()
        rig.batch([netns.neigh(ip, mac) for mac, ip in stations])
        wait_for(lambda: len(wanted.intersection(reported(log))) == n, n * 0.05 + 120, 1)
        # Quiet for longer than the 5 s a daemon may put the mesh script off.
        settle(lambda: log.stat().st_size if log.exists() else 0, quiet=6.0, timeout=60)
        cpu = netns.cpu_seconds(d.pid) - cpu0
        calls = sockets.stop()
        got = reported(log)
        times = [got[ip] - t0 for ip in wanted if ip in got]
        last = max(times, default=None)
        return {"n": n, "reported": len(times), "seconds": last,
                "per_change": last / n if last else None, "cpu": cpu, "cpu_per_change": cpu / n,
                "sockets": calls, "memory": netns.memory(d.pid)}


def measure(workdir, daemons, standin, sizes=SIZES):
    """Every size for every daemon ({name: binary}) at once, each in a rig of its own:
    {name: [figures of each size]}."""
    # A freshly written binary's dirty page cache counts as its process's Private_Dirty.
    netns.flush(list(daemons.values()))
    runs = {}
    threads = []
    for name, binary in daemons.items():
        for n in sizes:
            def run(name=name, binary=binary, n=n):
                try:
                    runs[(name, n)] = flood(Path(workdir) / f"catchup-{name}-{n}", binary, standin, n)
                except Exception as e:  # noqa: BLE001 (reported with the others' figures)
                    runs[(name, n)] = {"n": n, "error": f"{type(e).__name__}: {e}"}
            threads.append(threading.Thread(target=run, daemon=True))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {name: [runs[(name, n)] for n in sizes] for name in daemons}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--daemon", action="append", default=[], help="NAME=BIN (default: new=build/evrelayd)")
    ap.add_argument("--sizes", default=",".join(map(str, SIZES)))
    ap.add_argument("--out", type=Path, default=ROOT / "build-bench" / "catchup")
    args = ap.parse_args()
    daemons = dict(d.split("=", 1) for d in args.daemon) or {"new": str(ROOT / "build" / "evrelayd")}
    args.out.mkdir(parents=True, exist_ok=True)
    got = measure(args.out.resolve(), {k: os.path.abspath(v) for k, v in daemons.items()},
                  build_standin(args.out), [int(x) for x in args.sizes.split(",")])
    (args.out / "catchup.json").write_text(json.dumps(got, indent=1))
    print(f"{'daemon':>8} {'stations':>8} {'reported':>8} {'ms a change':>11} {'CPU ms a change':>15} "
          f"{'socket()':>9} {'Private_Dirty KiB':>17}")
    for name, rows in got.items():
        for r in rows:
            if "error" in r:
                print(f"{name:>8} {r['n']:>8} {r['error']}")
                continue
            per = "-" if r["per_change"] is None else f"{r['per_change'] * 1000:.2f}"
            print(f"{name:>8} {r['n']:>8} {r['reported']:>8} {per:>11} {r['cpu_per_change'] * 1000:>15.3f} "
                  f"{r['sockets'] if r['sockets'] is not None else '-':>9} {r['memory']['private_dirty']:>17}")


if __name__ == "__main__":
    main()
