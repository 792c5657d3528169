#!/usr/bin/python3
"""The busy-LAN benchmark: N stations, each in a network namespace of its
own, ping the gateway twice a second; how many of the kernel's station
changes a minute does the daemon serve, and how late keeperd hears of them
(on the real bus: ubusd, the real client, the tests' keeperd)?

    python3 bench/busy_lan.py [--stations 8,16,32,64] [--seconds 180] [--out DIR] [--daemon BIN] [--bus standin]

Runs as root (network namespaces). br-lan's reachable time is pinned near
20 s, so an active station makes about 7 changes a minute (see
test/system/busylan.py for the LAN, what counts as a change and when a
notification covers it). A change is served when a notification covers it
by 20 s after the pings end; the rest are uncovered. Prints one row per
station count, with served a minute as a ratio to the old bound of one
change per 1.05 s and the daemon's children per notification, and writes
every figure, with the lag series, to DIR/busy_lan.json; also the state
file's writes a minute during the pings and its size at their end.
measure() is the interface bench/run uses, which runs it for the landed
daemon too.
"""
import argparse
import json
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "test" / "system"))

import busylan  # noqa: E402
import netns  # noqa: E402
from rig import Rig  # noqa: E402

OLD_BOUND = 60 / 1.05   # changes a minute when each costs its own second and the children
GOAL = ("64, 256 and 512 stations: lag p99 at most 2 s, worst at most 5 s, none uncovered; "
        "128 stations: worst at most 15 s, none uncovered, no overrun")


class StateWatch:
    """The daemon's state file during the pings, looked at 20 times a second:
    each write replaces it by a rename, so a new inode is a write (a daemon
    writes at most once a second). Its size at the end."""

    def __init__(self, rig):
        self.rig, self.writes, self.size = rig, 0, None

    def __call__(self, seconds):
        end, last = time.monotonic() + seconds, None
        while time.monotonic() < end:
            try:
                st = self.rig.state_path().stat()
            except FileNotFoundError:
                st = None
            if st is not None:
                self.writes += last is not None and st.st_ino != last
                last, self.size = st.st_ino, st.st_size
            time.sleep(0.05)

    def figures(self, seconds):
        return {"state_writes_per_min": self.writes / (seconds / 60), "state_bytes": self.size}


def measure(n_stations: int, seconds: float, workdir: pathlib.Path, daemon_bin: str, bus: str = "real") -> dict:
    """One run of n_stations busy stations for `seconds` against daemon_bin, on the real bus
    (or bus="standin", the stand-in client): busylan's figures, with the notifications and the
    children the daemon started in the window (netns.children()), and the state file's writes
    a minute during the pings and its size at their end (None for a daemon without one)."""
    workdir = pathlib.Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    with Rig(workdir, bus=bus) as rig:
        watch = StateWatch(rig)
        lan = busylan.run(rig, n_stations, seconds, binary=daemon_bin, during=watch)
        return {**lan.figures(), **watch.figures(seconds), "bus": bus,
                "notified": sum(lan.since <= n.time < lan.until for n in lan.notes),
                "children": netns.children(rig.events(), lan.daemon.pid, lan.since, lan.until,
                                           netns.clients_between(rig, lan.since, lan.until))}


def _f(v, spec):
    return "-" if v is None else format(v, spec)


def table(rows):
    lines = [f"{'stations':>8} {'made/min':>9} {'served/min':>10} {'x old bound':>11} {'notified/min':>12} "
             f"{'lag median':>10} {'lag p99':>8} {'lag worst':>9} {'uncovered':>9} {'overrun':>7} "
             f"{'children/note':>13} {'state writes/min':>16} {'state bytes':>11}"]
    for r in rows:
        lines.append(f"{r['stations']:>8} {r['made_per_min']:>9.1f} {r['served_per_min']:>10.1f} "
                     f"{r['served_per_min'] / OLD_BOUND:>11.2f} {r['notified_per_min']:>12.1f} "
                     f"{_f(r['lag_median'], '.2f'):>10} {_f(r['lag_p99'], '.2f'):>8} "
                     f"{_f(r['lag_worst'], '.2f'):>9} {r['uncovered']:>9} {str(r['overrun']):>7} "
                     f"{_f(r['children']['direct'] / r['notified'] if r['notified'] else None, '.2f'):>13} "
                     f"{r['state_writes_per_min']:>16.1f} {_f(r['state_bytes'], 'd'):>11}")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--stations", default="8,16,32,64")
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--out", type=pathlib.Path)
    ap.add_argument("--daemon", default=str(ROOT / "build" / "evrelayd"))
    ap.add_argument("--bus", choices=("real", "standin"), default="real",
                    help="the real bus (EVR_UBUS_DIR, else build/ubus) or the stand-in client")
    args = ap.parse_args()
    # The rig's commands run after entering a mount namespace, which starts them in its root.
    out = (args.out or pathlib.Path(tempfile.mkdtemp(prefix="busy_lan."))).resolve()
    daemon = str(pathlib.Path(args.daemon).resolve())
    if args.bus == "real":
        os.environ.setdefault("EVR_UBUS_DIR", str(ROOT / "build" / "ubus"))
    rows = []
    for n in (int(x) for x in args.stations.split(",")):
        rows.append(measure(n, args.seconds, out / f"stations-{n}", daemon, args.bus))
        print(busylan.summary(rows[-1]), file=sys.stderr, flush=True)
    (out / "busy_lan.json").write_text(json.dumps(rows, indent=1))
    print(f"busy LAN, {args.seconds:.0f} s per run, old bound {OLD_BOUND:.1f} changes a minute; goal: {GOAL}")
    print(table(rows))
    print(f"figures and lag series: {out / 'busy_lan.json'}")


if __name__ == "__main__":
    main()
