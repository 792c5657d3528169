#!/usr/bin/python3
"""One noisy host against a real station: the host floods the LAN with ARP
requests from random MACs and addresses of the LAN (bench/arpflood.py, 300 a
second for 60 s, every address but the real stations'), and a real station
joins 10 s into the flood. How late does keeperd
hear of the join, with each daemon?

    python3 bench/flood.py [--daemon BIN ...] [--rate 300] [--seconds 60] [--out DIR]

Runs as root (network namespaces, the rig of test/system). Each daemon
named runs alone against the same flood, one after the other. Prints one row
a daemon: the join's lag, the changes the kernel made during the flood, the
notifications sent, and the queue-full lines it wrote to syslog. measure() is
the interface bench/run may use.
"""
import argparse
import json
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "test" / "system"))

import busylan  # noqa: E402
from rig import PYTHON, Rig  # noqa: E402
from topology import BRIDGE_IP, build_lan, notices, talk  # noqa: E402

JOIN_AT = 10.0
DRAIN = 120.0
GOAL_LAG = 5.0


def join_time(recorder, mac):
    """When the kernel added the real station's entry on br-lan."""
    for m in recorder.messages():
        if m.get("type") == busylan.RTM_NEWNEIGH and m.get("lladdr") == mac and m.get("ifname") == "br-lan" \
                and m.get("dst"):
            return m["time"], m["dst"]
    return None, None


def measure(daemon_bin: str, rate: float, seconds: float, workdir: pathlib.Path) -> dict:
    workdir = pathlib.Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    with Rig(workdir, bus="standin") as rig:
        lan = build_lan(rig)
        noisy = rig.station("noisy")
        rig.sh(f"ip link add lan9 type veth peer name lan0 netns {noisy.pid} "
               "&& ip link set lan9 master br-lan && ip link set lan9 up")
        noisy.sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link set lan0 up")
        recorder = busylan.Recorder(rig)
        rig.start_joined(binary=daemon_bin)
        # Every address of the LAN but the real stations'.
        flood = noisy.popen([PYTHON, str(ROOT / "bench" / "arpflood.py"), "lan0", BRIDGE_IP, str(rate), str(seconds),
                             "192.168.1.10", "192.168.1.20"])
        began = time.time()
        time.sleep(JOIN_AT)
        talk(lan.mesh)
        flood.wait()
        joined, ip = join_time(recorder, lan.mesh_mac)

        def reported():
            """When ubus was started with the join (a mesh event: pv2 MAC, pv4 address)."""
            return [e["time"] for e in rig.events("ubus")
                    if ip and [json.loads(e["args"][3]).get(k) for k in ("pv2", "pv4")] == [lan.mesh_mac, ip]]

        rig.wait_for(reported, DRAIN, 0.5)
        times = reported()
        made = [m for m in recorder.messages() if began <= m.get("time", 0) <= began + seconds]
        full = [r["msg"] for r in rig.syslog() if "Station queue full" in r["msg"]]
        return {"daemon": daemon_bin, "rate": rate, "seconds": seconds, "kernel_changes": len(made),
                "notifications": len(notices(rig)), "queue_full_lines": len(full),
                "join_lag": times[0] - joined if times and joined else None}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--daemon", action="append", default=[])
    ap.add_argument("--rate", type=float, default=300)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--out", type=pathlib.Path)
    args = ap.parse_args()
    daemons = args.daemon or [str(ROOT / "build" / "evrelayd")]
    out = args.out or pathlib.Path(tempfile.mkdtemp(prefix="flood."))
    rows = [measure(d, args.rate, args.seconds, out / f"daemon-{i}") for i, d in enumerate(daemons)]
    (out / "flood.json").write_text(json.dumps(rows, indent=1))
    print(f"flood of {args.rate:.0f} ARP requests a second for {args.seconds:.0f} s, a join at {JOIN_AT:.0f} s; "
          f"goal: the join reported within {GOAL_LAG:.0f} s")
    print(f"{'join lag s':>10} {'kernel changes':>14} {'notifications':>13} {'queue full':>10}  daemon")
    for r in rows:
        lag = "-" if r["join_lag"] is None else f"{r['join_lag']:.1f}"
        print(f"{lag:>10} {r['kernel_changes']:>14} {r['notifications']:>13} {r['queue_full_lines']:>10}  "
              f"{r['daemon']}")


if __name__ == "__main__":
    main()
