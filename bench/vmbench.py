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

SCENARIO = r"""
STEP_TIMEOUT=600
export TRACE=/sys/kernel/tracing

# start_prog NAME daemon|limit|floor: one program as an init would start it.
start_prog() {
    case $2 in
    daemon) start_daemon default "$1" ;;
    limit) env -i PATH="$STANDIN_PATH" "$BENCH_FLOOR" --spawn >/dev/null 2>"$STEP/$1.err" </dev/null &
        echo $! >"$STEP/$1.pid" ;;
    floor) env -i PATH="$STANDIN_PATH" "$BENCH_FLOOR" >/dev/null 2>"$STEP/$1.err" </dev/null &
        echo $! >"$STEP/$1.pid" ;;
    esac
}

# trace COMM on|off: the syscall events of programs named COMM (and of
# their children before exec) into the trace buffer; off saves it.
trace() {
    local e
    if [ "$2" = on ]; then
        mountpoint -q "$TRACE" || mount -t tracefs nodev "$TRACE" || return 1
        echo 0 >"$TRACE/tracing_on" && echo >"$TRACE/trace" && echo 16384 >"$TRACE/buffer_size_kb"
        for e in @EVENTS@; do
            [ -e "$TRACE/events/syscalls/$e" ] || continue
            echo "comm == \"$1\"" >"$TRACE/events/syscalls/$e/filter" &&
                echo 1 >"$TRACE/events/syscalls/$e/enable" || return 1
        done
        echo 1 >"$TRACE/tracing_on"
    else
        echo 0 >"$TRACE/tracing_on"
        cat "$TRACE/trace" >"$STEP/trace.txt"
        for e in @EVENTS@; do
            [ -e "$TRACE/events/syscalls/$e" ] || continue
            echo 0 >"$TRACE/events/syscalls/$e/enable" && echo 0 >"$TRACE/events/syscalls/$e/filter"
        done
    fi
}

# series KIND [COMM]: TC changes, each after the last one's ubus start; the
# time of each write goes to $STEP/writes.
series() {
    local i
    lan_bridge && load_module && start_prog p "$1" || return 1
    sleep 3
    [ -z "$2" ] || trace "$2" on || return 1
    for i in $(seq "$TC_EVENTS"); do
        date +%s.%N >>"$STEP/writes"
        tc_event 1 1 0 7 && wait_ubus "$i" 60 || return 1
        sleep 0.3
    done
    [ -z "$2" ] || trace "$2" off
}

step_daemon() { series daemon; }
step_limit() { series limit; }
step_daemon_trace() { series daemon evrelayd; }
step_limit_trace() { series limit floor; }

# Idle with the group joined: no timer armed.
step_idle() {
    local i n
    lan_bridge && load_module || return 1
    for i in 1 2 3; do start_prog "evrelayd-$i" daemon && start_prog "floor-$i" floor || return 1; done
    sleep 5
    for n in evrelayd-1 evrelayd-2 evrelayd-3 floor-1 floor-2 floor-3; do
        echo "$n $(date +%s.%N) $(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$(cat "$STEP/$n.pid")/status")"
    done >"$STEP/idle.before"
    sleep "$IDLE_SECONDS"
    for n in evrelayd-1 evrelayd-2 evrelayd-3 floor-1 floor-2 floor-3; do
        echo "$n $(date +%s.%N) $(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$(cat "$STEP/$n.pid")/status")"
    done >"$STEP/idle.after"
}

run_step step_idle
run_step step_daemon
run_step step_limit
run_step step_daemon_trace
run_step step_limit_trace
""".replace("@EVENTS@", " ".join(EVENTS))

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
    results = rig.boot(SCENARIO, workdir, timeout=900,
                       env={"EVRELAYD_BIN": daemon, "BENCH_FLOOR": floor, "TC_EVENTS": str(tc_events),
                            "IDLE_SECONDS": str(idle_seconds)})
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
