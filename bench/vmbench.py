"""The figures measured in the VM of the system tests (test/vm), where the
stand-in PPA driver can be loaded: TC change to ubus start beside the limit
(bench/floor --spawn), the daemon's own share of it from a kernel trace, and
idle wake-ups without the recheck timer. One boot.
"""
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "test" / "vm"))
import vm as rig  # noqa: E402

# Syscalls around one notification: the wait's return, the spawn's clone,
# the child's exec.
EVENTS = ("sys_exit_select", "sys_exit_pselect6", "sys_enter_clone", "sys_enter_clone3", "sys_enter_vfork",
          "sys_enter_execve")

SCENARIO = HERE / "vmbench.sh"

# "evrelayd-574 [001] ...1.  70.212264: sys_pselect6 -> 0x1" (a return) or
# "... sys_clone3(uargs: ...)" (an entry).
TRACE_LINE = re.compile(r"^\s*(.+?)-(\d+)\s+\[\d+\]\s+\S+\s+([\d.]+): (sys_\w+)( ->|\()")
SPAWNS = ("sys_clone", "sys_clone3", "sys_vfork")


def latencies(step):
    """Seconds from each TC write to the ubus start it caused."""
    writes = [float(t) for t in step.text("writes").split()]
    starts = sorted(e["time"] for e in step.events("ubus"))
    return [s - w for w, s in zip(writes, starts)]


def shares(text):
    """From a trace: for each spawn of the client, seconds from the wait's
    return to the clone, and to the child's exec."""
    events = []
    for line in text.splitlines():
        m = TRACE_LINE.match(line)
        if m:
            events.append((float(m.group(3)), int(m.group(2)), m.group(4), m.group(5) == " ->"))
    waiters = {pid for _, pid, name, ret in events if "select" in name and ret}
    out = {"to_clone": [], "to_exec": []}
    woke = pending = None
    for t, pid, name, ret in events:
        if pid in waiters and "select" in name and ret:
            woke = t
        elif pid in waiters and name in SPAWNS and woke is not None:
            out["to_clone"].append(t - woke)
            pending, woke = woke, None
        elif name == "sys_execve" and pid not in waiters and pending is not None:
            out["to_exec"].append(t - pending)
            pending = None
    return out


def idle_rates(step):
    """Voluntary context switches a minute of each program, by name."""
    def read(name):
        rows = {}
        for line in step.text(name).splitlines():
            prog, t, count = line.split()
            rows[prog] = (float(t), int(count))
        return rows

    before, after = read("idle.before"), read("idle.after")
    out = {}
    for prog, (t0, c0) in before.items():
        t1, c1 = after[prog]
        out.setdefault(prog.rsplit("-", 1)[0], []).append((c1 - c0) * 60 / (t1 - t0))
    return out


def measure(workdir, daemon, floor, tc_events, idle_seconds):
    """Boots the VM once; the figures as plain data."""
    # No bus (EVR_UBUS_DIR empty): the daemon and the limit both start the
    # stand-in client, whose start is what the figures time.
    results = rig.boot(SCENARIO, workdir, timeout=900,
                       env={"EVRELAYD_BIN": daemon, "BENCH_FLOOR": floor, "TC_EVENTS": str(tc_events),
                            "IDLE_SECONDS": str(idle_seconds), "TRACE_EVENTS": " ".join(EVENTS),
                            "EVR_UBUS_DIR": ""})
    steps = {name: rig.Step(results, "step_" + name) for name in ("idle", "daemon", "limit", "daemon_trace",
                                                                  "limit_trace")}
    failed = [n for n, s in steps.items() if s.text("rc").strip() != "0"]
    if failed or (results / "timeout").exists():
        raise RuntimeError(f"VM steps failed: {failed}; see {results}")
    return {"boot_seconds": float((results / "boot-seconds").read_text()),
            "tc": latencies(steps["daemon"]), "limit": latencies(steps["limit"]),
            "share": shares(steps["daemon_trace"].text("trace.txt")),
            "limit_share": shares(steps["limit_trace"].text("trace.txt")),
            "idle": idle_rates(steps["idle"])}
