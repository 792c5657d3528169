#!/usr/bin/python3
"""1,024 stations starting at once on the real bus: how late keeperd hears of each, and the
daemon's CPU time a notification beside one vfork + exec + wait of the client.

    python3 bench/stations1024.py [--runs 5] [--bursts 5] [--daemon NAME=BIN ...] [--out DIR]

Runs as root. A run is BURSTS bursts; each burst is a rig of its own (test/system/rig.py: its
own ubusd, keeperd and daemon, started idle) whose LAN is br-lan, a /21, with 1,000 stations on
ports of their own and 24 behind a switch on one more port (a Linux bridge takes at most 1,023
ports). The stations' ends of the links are in one namespace, from which one program sends an
ARP request from every station in a few milliseconds: the gateway makes a neighbour entry on
br-lan and the bridge a forwarding entry on the port, two changes a station (busylan.py). A
change's lag is from the recorder's time of its entry appearing to keeperd's record of the
first notification that covers it. The daemons given run side by side, each in a rig of its
own, burst for burst. measure() is the interface bench/run uses.
"""
import argparse
import json
import os
import shlex
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "test" / "system"))
import busylan  # noqa: E402
import netns  # noqa: E402
from rig import PYTHON, Rig, settle, wait_for  # noqa: E402
from topology import BRIDGE_IP, arp_change, build_lan, link, station_address  # noqa: E402

STATIONS = 1024
# Stations on ports of their own; the rest stand behind one switch port (SWITCH).
PORTS = 1000
SWITCH = "sw0"
PREFIX = 21
# A run's bursts, each in a fresh rig; the full bench's runs.
BURSTS, RUNS = 5, 5
# The made-up stations' MACs, apart from the others of the rigs.
BLOCK = 0x64
# Runs of the client for the anchor, in each burst's rig once its burst is served.
ANCHOR_RUNS = 200
ANCHOR = ROOT / "bench" / "spawncost.cpp"
# How long a burst may take to be covered: beyond it, the rest are never told.
DEADLINE = 120.0
GOALS = {"lag_p99": "<= 2 s", "lag_worst": "<= 5 s", "never_told": "0", "cpu_ratio": "<= 2x"}


def build_anchor(build_dir):
    out = Path(build_dir) / "evrelayd-spawncost"
    subprocess.run(["g++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(out), str(ANCHOR)],
                   check=True)
    return out


def stations(n):
    """(port, MAC, IPv4) of station i: port lanI for the first PORTS, then the switch's port;
    addresses from 192.168.2.1 on, inside the /21."""
    return [(f"lan{i}" if i < PORTS else SWITCH, station_address(i, block=BLOCK)[0], busylan.wide_ip(i))
            for i in range(n)]


# ---- the sender (runs in the stations' namespace) ----

def arp_request(mac, ip, gateway_mac, gateway_ip):
    """An ARP request from mac/ip for the gateway, sent to the gateway's MAC: a broadcast would
    have the bridge copy each to every other port, a million frames the daemon never sees."""
    m, g = bytes.fromhex(mac.replace(":", "")), bytes.fromhex(gateway_mac.replace(":", ""))
    eth = g + m + (0x0806).to_bytes(2, "big")
    arp = bytes([0, 1, 8, 0, 6, 4, 0, 1]) + m + socket.inet_aton(ip) + bytes(6) + socket.inet_aton(gateway_ip)
    return eth + arp


def send(spec):
    """One ARP request from each station of spec (a JSON file: the gateway's MAC and IPv4, and
    [ends, MAC, IPv4] of each station, ends being its link's end here), back to back; prints the
    times of the first and the last."""
    got = json.loads(Path(spec).read_text())
    frames = [(end, arp_request(mac, ip, got["gateway_mac"], got["gateway_ip"])) for end, mac, ip in got["stations"]]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    first = time.time()
    for end, frame in frames:
        s.sendto(frame, (end, 0x0806))
    print(first, time.time(), flush=True)


# ---- one burst ----

def lan(rig, n):
    """br-lan as a /21 with n stations' links: lanI (or the switch port) in the rig, its far end
    in the stations' namespace. Returns that namespace and [(far end, MAC, IPv4)]."""
    build_lan(rig)
    rig.sh(f"ip addr del {BRIDGE_IP}/24 dev br-lan && ip addr add {BRIDGE_IP}/{PREFIX} dev br-lan")
    side = rig.station("stations")
    # No IPv6 on the new links: their own traffic would make changes and load that no station makes.
    quiet = "sysctl -qw net.ipv6.conf.default.disable_ipv6=1"
    rig.sh(quiet)
    side.sh(f"{quiet} net.ipv6.conf.all.disable_ipv6=1 && ip link set lo up")
    ports = sorted({port for port, _, _ in stations(n)}, key=lambda p: (p == SWITCH, p))
    far = {p: f"s{k}" for k, p in enumerate(ports)}
    rig.batch([c for p in ports for c in (f"link add {p} type veth peer name {far[p]} netns {side.pid}",
                                          f"link set {p} master br-lan", f"link set {p} up")])
    batch = rig.dir / "stations.batch"
    batch.write_text("".join(f"link set {far[p]} up\n" for p in ports))
    side.sh(f"ip -batch {batch}")
    return side, [(far[port], mac, ip) for port, mac, ip in stations(n)]


def appeared(recorder, macs, since):
    """The first appearance (NeighbourAdded) of each of the stations' entries from since on."""
    first = {}
    for c in recorder.changes():
        if c.time >= since and c.station[0] in macs and c.status == "NeighbourAdded":
            first.setdefault(c.station, c)
    return list(first.values())


def covered(rig, recorder, macs, since):
    """[(change, lag or None)] of the entries that appeared from since on."""
    notes = [x for x in busylan.notifications(rig) if x.station[0] in macs]
    return busylan.cover(appeared(recorder, macs, since), notes)


def all_covered(got, changes):
    """Whether all the changes expected have appeared and each is covered."""
    return len(got) == changes and all(lag is not None for _, lag in got)


def overran(rig, d):
    """Whether the daemon logged that its route socket lost messages."""
    return bool(d.lines(text=busylan.OVERRUN) or [r for r in rig.syslog() if busylan.OVERRUN in r["msg"]])


def anchor(rig, program, runs):
    """The spawn cost (bench/spawncost.cpp) of runs of the client as the daemon runs it, with a
    notification of a made-up station that is none of the burst's."""
    note = json.dumps(arp_change("02:00:00:ff:ff:ff", "br-lan", "192.168.7.250"), separators=(",", ":"))
    return json.loads(rig.sh(f"{program} {runs} ubus call keeperd notify {shlex.quote(note)}").stdout)


def burst(workdir, binary, program, n=STATIONS):
    """One burst of n stations against binary in a fresh rig: the lags, what never came, the
    daemon's CPU time over the burst and the notifications keeperd got, and the anchor."""
    with Rig(workdir) as rig:
        side, ends = lan(rig, n)
        spec = rig.dir / "stations.json"
        spec.write_text(json.dumps({"gateway_mac": link(rig, "br-lan")["address"], "gateway_ip": BRIDGE_IP,
                                    "stations": ends}))
        recorder = busylan.Recorder(rig)
        d = rig.start_joined(binary=binary, name="daemon")
        # Idle: its start-up done, nothing more reaching keeperd or the stand-ins.
        settle(lambda: (netns.cpu_seconds(d.pid), len(rig.received()), len(rig.events())), quiet=6.0, timeout=120)
        macs = {mac for _, mac, _ in ends}
        cpu0, run0, t0 = netns.cpu_seconds(d.pid), netns.run_seconds(d.pid), time.time()
        first, last = map(float, side.sh(f"{PYTHON} {__file__} send {spec}").stdout.split())
        wait_for(lambda: all_covered(covered(rig, recorder, macs, t0), 2 * n), DEADLINE, 1.0)
        # Quiet for longer than the 5 s a daemon may put the mesh script off.
        settle(lambda: (len(rig.received()), len(rig.events())), quiet=6.0, timeout=120)
        cpu, run, done = netns.cpu_seconds(d.pid) - cpu0, netns.run_seconds(d.pid) - run0, time.time()
        got = covered(rig, recorder, macs, t0)
        told = {c.station[0] for c, lag in got if lag is not None}
        return {"stations": n, "daemon": os.readlink(f"/proc/{d.pid}/exe"), "send_seconds": last - first,
                "appeared": len(got),
                "lags": [round(lag, 4) for _, lag in got if lag is not None],
                "uncovered": sum(lag is None for _, lag in got), "never_told": len(macs - told),
                "notified": sum(t0 <= r["time"] < done for r in rig.received()),
                "cpu": cpu, "run": run, "seconds": done - first, "overrun": overran(rig, d),
                "anchor": anchor(rig, program, ANCHOR_RUNS)}


# ---- runs ----

def summary(bursts):
    """A run's figures from its bursts: the lags of all its changes, the stations never told,
    the CPU time a notification and the anchor's."""
    lags = [lag for b in bursts for lag in b["lags"]]
    notified = sum(b["notified"] for b in bursts)
    cpu = sum(b["cpu"] for b in bursts)
    spawn = statistics.median(b["anchor"]["self_cpu_us"] for b in bursts) / 1e6
    return {"bursts": len(bursts), "changes": sum(b["appeared"] for b in bursts),
            "lag_median": busylan.percentile(lags, 50) if lags else None,
            "lag_p99": busylan.percentile(lags, 99) if lags else None,
            "lag_worst": max(lags) if lags else None,
            "never_told": sum(b["never_told"] for b in bursts), "uncovered": sum(b["uncovered"] for b in bursts),
            "missing": sum(2 * b["stations"] - b["appeared"] for b in bursts),
            "overrun": any(b["overrun"] for b in bursts), "notified": notified,
            "cpu_per_note": cpu / notified if notified else None,
            "run_per_note": sum(b["run"] for b in bursts) / notified if notified else None,
            "spawn_cpu": spawn,
            "spawn_wall": statistics.median(w for b in bursts for w in b["anchor"]["wall_us"]) / 1e6,
            "cpu_ratio": cpu / notified / spawn if notified and spawn else None}


def at_once(calls):
    """Each of calls ({name: (fn, *args)}) at once in a thread: {name: result}; raises the first
    failure once all are done."""
    got, failed = {}, []

    def one(name, fn, *args):
        try:
            got[name] = fn(*args)
        except Exception as e:  # noqa: BLE001 (raised once the others are done)
            failed.append(f"{name}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=one, args=(name, *call), daemon=True) for name, call in calls.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        raise RuntimeError("; ".join(failed))
    return got


def measure(workdir, daemons, program, runs=RUNS, bursts=BURSTS):
    """runs runs of bursts bursts, the daemons ({name: binary}) side by side burst for burst:
    {name: [{"summary", "bursts"} of each run]}."""
    out = {name: [] for name in daemons}
    for r in range(runs):
        done = {name: [] for name in daemons}
        for k in range(bursts):
            got = at_once({name: (burst, Path(workdir) / f"s1024-{name}-{r}-{k}", binary, program)
                           for name, binary in daemons.items()})
            for name, figures in got.items():
                done[name].append(figures)
                print(f"run {r + 1} burst {k + 1} {name}: " + line(summary([figures])), file=sys.stderr, flush=True)
        for name, got in done.items():
            out[name].append({"summary": summary(got), "bursts": got})
    return out


def _f(v, spec):
    return "-" if v is None else format(v, spec)


def line(s):
    return (f"lag median {_f(s['lag_median'], '.2f')}, p99 {_f(s['lag_p99'], '.2f')}, worst "
            f"{_f(s['lag_worst'], '.2f')} s over {s['changes']} changes; never told {s['never_told']}, "
            f"uncovered {s['uncovered']}, missing {s['missing']}, overrun {s['overrun']}; CPU a notification "
            f"{_f(s['cpu_per_note'] and s['cpu_per_note'] * 1e3, '.3f')} ms, one vfork+exec+wait "
            f"{s['spawn_cpu'] * 1e3:.3f} ms, ratio {_f(s['cpu_ratio'], '.2f')} (goal {GOALS['cpu_ratio']})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=RUNS)
    ap.add_argument("--bursts", type=int, default=BURSTS)
    ap.add_argument("--daemon", action="append", default=[], help="NAME=BIN (default: new=build/evrelayd)")
    ap.add_argument("--out", type=Path, default=ROOT / "build-bench" / "stations1024")
    args = ap.parse_args()
    daemons = dict(d.split("=", 1) for d in args.daemon) or {"new": str(ROOT / "build" / "evrelayd")}
    os.environ.setdefault("EVR_UBUS_DIR", str(ROOT / "build" / "ubus"))
    # The rigs' commands run after entering a mount namespace, which starts them in its root.
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    got = measure(out, {k: os.path.abspath(v) for k, v in daemons.items()}, build_anchor(out), args.runs,
                  args.bursts)
    (out / "stations1024.json").write_text(json.dumps(got, indent=1))
    print(f"{STATIONS} stations at once, {args.bursts} bursts a run; goals: lag p99 {GOALS['lag_p99']}, "
          f"worst {GOALS['lag_worst']}, never told {GOALS['never_told']}, CPU a notification {GOALS['cpu_ratio']} "
          "one vfork+exec+wait of the client")
    for name, got_runs in got.items():
        for r, x in enumerate(got_runs):
            print(f"{name} run {r + 1}: " + line(x["summary"]))
    print(f"figures: {out / 'stations1024.json'}")


if __name__ == "__main__" and sys.argv[1:2] == ["send"]:
    send(sys.argv[2])
elif __name__ == "__main__":
    main()
