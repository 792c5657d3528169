# shellcheck shell=bash
# The guest side of bench/vmbench.py (sourced by test/vm/guest.sh with the
# helpers of test/vm/guest-lib.sh). From vmbench.py: BENCH_FLOOR (the floor
# program), TC_EVENTS (TC changes a series), IDLE_SECONDS and TRACE_EVENTS
# (the syscall events traced around each notification).

# shellcheck disable=SC2034 # read by run_step
STEP_TIMEOUT=600
export TRACE=/sys/kernel/tracing

# start_prog NAME daemon|limit|floor: one program as an init would start it.
start_prog() {
    case $2 in
    daemon) start_daemon default "$1" ;;
    limit) env -i PATH="$DAEMON_PATH" "$BENCH_FLOOR" --spawn >/dev/null 2>"$STEP/$1.err" </dev/null &
        echo $! >"$STEP/$1.pid" ;;
    floor) env -i PATH="$DAEMON_PATH" "$BENCH_FLOOR" >/dev/null 2>"$STEP/$1.err" </dev/null &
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
        for e in $TRACE_EVENTS; do
            [ -e "$TRACE/events/syscalls/$e" ] || continue
            echo "comm == \"$1\"" >"$TRACE/events/syscalls/$e/filter" &&
                echo 1 >"$TRACE/events/syscalls/$e/enable" || return 1
        done
        echo 1 >"$TRACE/tracing_on"
    else
        echo 0 >"$TRACE/tracing_on"
        cat "$TRACE/trace" >"$STEP/trace.txt"
        for e in $TRACE_EVENTS; do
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
        tc_event 1 1 0 7 && wait_notified "$i" 60 || return 1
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
