#!/usr/bin/python3
"""How soon keeperd knows every station again after it was gone: a busy LAN
(bench/busy_lan.py, test/system/busylan.py) on the real bus, keeperd taken
away while the stations ping, then back. The figure is the time from its
(last) return until every station that changed before then is covered, that
is until keeperd got the station's final state as of the return, or a later
one.

    python3 bench/recovery.py [--outage 30|storm] [--stations 64] [--daemon BIN] [--out DIR]

An outage of S seconds: keeperd stopped (SIGTERM, so ubusd drops its object
and a client ends with "not found"), started again S seconds later. A
restart storm: keeperd stopped and started again every 2 s for 60 s, each
time gone for 1 s. Runs as root (network namespaces); measure() is the
interface bench/run uses.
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
from rig import Rig  # noqa: E402

LEAD, TAIL = 30.0, 30.0    # pings before keeperd goes and after its last return
STORM, STORM_PERIOD = 60.0, 2.0
GOAL = 6.0                 # every station's final state at keeperd within this of its last return
UNREACHABLE = "keeperd unreachable ("
REACHED_AGAIN = "keeperd reached again after "


def storm_seconds(outage):
    return STORM if outage == "storm" else float(outage)


def take_away(rig, outage, returns):
    """keeperd gone for outage seconds, or the storm; the time of each return (keeperd
    registered: its ready file's time) goes to returns."""
    def back():
        rig.start_keeperd()
        returns.append(rig.keeperd_ready.stat().st_mtime)

    if outage != "storm":
        rig.stop_keeperd()
        time.sleep(float(outage))
        back()
        return
    start = time.monotonic()
    for k in range(int(STORM / STORM_PERIOD)):
        rig.stop_keeperd()
        time.sleep(max(0.0, start + k * STORM_PERIOD + STORM_PERIOD / 2 - time.monotonic()))
        back()
        time.sleep(max(0.0, start + (k + 1) * STORM_PERIOD - time.monotonic()))


def covered_at(lan, back):
    """{station: the time keeperd had its final state as of back, or a later one (None: never)}
    of every station that changed before back."""
    by_station = {}
    for c in lan.made:
        by_station.setdefault(c.station, []).append(c)
    found = {}
    for station, made in by_station.items():
        before = [c for c in made if c.time < back]
        if not before:
            continue
        # Its state as of the return, and each it took later: the first of them keeperd got.
        times = [c.time + lag for c, lag in busylan.cover(made[len(before) - 1:], lan.notes) if lag is not None]
        found[station] = min(times, default=None)
    return found


def measure(workdir, binary, outage, n=64):
    """One run: n busy stations ping for LEAD s, keeperd goes (outage: seconds, or "storm"), comes
    back, the stations ping TAIL s more; the recovery's figures."""
    workdir = pathlib.Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    returns = []
    gone = storm_seconds(outage)

    def during(seconds):
        time.sleep(LEAD)
        take_away(rig, outage, returns)
        time.sleep(max(0.0, TAIL - (time.time() - returns[-1])))

    with Rig(workdir) as rig:
        lan = busylan.run(rig, n, LEAD + gone + TAIL, binary=binary, during=during)
        back = returns[-1]
        got = covered_at(lan, back)
        waits = sorted(max(0.0, t - back) for t in got.values() if t is not None)
        first_gone = back - gone if outage != "storm" else returns[0] - STORM_PERIOD / 2
        lines = [r["msg"] for r in rig.syslog()]
        return {"outage": outage, "stations": n, "returns": len(returns), "gone_seconds": gone,
                "changed_before_return": len(got), "uncovered": sum(t is None for t in got.values()),
                "recovery_worst": waits[-1] if waits else None,
                "recovery_median": waits[len(waits) // 2] if waits else None,
                "changes_while_gone": sum(first_gone <= c.time < back for c in lan.made),
                "disorder": len(lan.disorder()),
                # The default log build sends errors and notices to syslog: the outage's line and its end.
                "unreachable_lines": sum(UNREACHABLE in x for x in lines),
                "reached_again_lines": sum(REACHED_AGAIN in x for x in lines),
                "unreachable_first": next((x.strip() for x in lines if UNREACHABLE in x), None),
                "figures": {k: v for k, v in lan.figures().items() if k != "series"}}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--outage", default="30", help="seconds keeperd is gone, or storm")
    ap.add_argument("--stations", type=int, default=64)
    ap.add_argument("--daemon", default=str(ROOT / "build" / "evrelayd"))
    ap.add_argument("--out", type=pathlib.Path)
    args = ap.parse_args()
    os.environ.setdefault("EVR_UBUS_DIR", str(ROOT / "build" / "ubus"))
    out = (args.out or pathlib.Path(tempfile.mkdtemp(prefix="recovery."))).resolve()
    got = measure(out, str(pathlib.Path(args.daemon).resolve()), args.outage, args.stations)
    (out / "recovery.json").write_text(json.dumps(got, indent=1))
    print(json.dumps(got, indent=1))
    print(f"recovery after {args.outage}: worst {got['recovery_worst']} s (goal <= {GOAL:.0f} s), "
          f"{got['uncovered']} of {got['changed_before_return']} stations uncovered")


if __name__ == "__main__":
    main()
