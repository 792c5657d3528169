# shellcheck shell=bash
# Helpers for VM scenarios (sourced by guest.sh). A scenario defines one
# function per step and runs them with run_step; each step gets its own
# mount and pid namespace with the stand-ins laid by lay-root.sh and its bus
# (lay_bus), records into $RESULTS/<step>/ ($STEP), and everything it
# started ends with it.

# The daemon's PATH: the real ubus client (in /opt/evr-bus, where the step
# has the real bus) before the stand-ins.
export DAEMON_PATH=/opt/evr-bus:/opt/evr-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export VRX_SYSFS=/sys/kernel/vrx_tc_stub
export UBUS_SOCKET=/var/run/ubus/ubus.sock

# run_step FUNCTION [--show]: runs the step function in its namespaces (with
# env.sh read again there, for its lists, which no environment carries), for
# at most STEP_TIMEOUT seconds; its output goes to $STEP/step.log, or with
# --show to the console as well. Where the test names the steps it reads
# (STEPS, blank-separated), the others are passed over.
run_step() {
    local step=$RESULTS/$1 show=${2:-}
    if [ -n "${STEPS:-}" ] && [[ " $STEPS " != *" $1 "* ]]; then
        echo "guest: step $1 not asked for"
        return 0
    fi
    mkdir -p "$step"
    echo "guest: step $1"
    STEP=$step timeout -k 5 "${STEP_TIMEOUT:-120}" unshare --mount --pid --fork --kill-child --mount-proc --propagation private -- \
        bash -c ". '$RESULTS/env.sh'; $(declare -f); lay_root && lay_bus && $1" 2>&1 | if [ "$show" = --show ]; then tee "$step/step.log"; else cat >"$step/step.log"; fi
    echo "${PIPESTATUS[0]}" >"$step/rc"
    # A step that failed half-way must not leave the driver to the next one.
    rmmod vrx_tc_stub 2>/dev/null
    for link in /sys/class/net/*; do
        [ "${link##*/}" = lo ] || ip link del "${link##*/}" 2>/dev/null
    done
    dmesg -c >"$step/dmesg" 2>&1
    echo "guest: step $1 ended ($(cat "$step/rc")) at $(cut -d' ' -f1 /proc/uptime) s"
}

lay_root() {
    # lay-root.sh mounts a sysfs of its own, which the kernel refuses on top
    # of the same network namespace's sysfs.
    # shellcheck disable=SC2153 # STEP is the step's directory, set by run_step
    umount /sys &&
    bash "$EVR_SYSTEM/lay-root.sh" "$STEP"
}

# The step's bus. With EVR_UBUS_DIR (tools/setup ubus, named by vm.py for
# the x86-64 guest) the real one: ubusd with its socket on a fresh tmpfs,
# the tests' keeperd recording into $STEP/keeperd.jsonl, and the real client
# in /opt/evr-bus, first on the daemon's PATH. Without it (the s390x guest,
# which cannot run the bus built for the host, and the bench) the client is
# lay-root.sh's stand-in, which records each call in events.jsonl. $STEP/bus
# says which, for the test.
lay_bus() {
    if [ -z "${EVR_UBUS_DIR:-}" ]; then
        echo standin >"$STEP/bus"
        return 0
    fi
    mkdir -p "${UBUS_SOCKET%/*}" /opt/evr-bus &&
        mount -t tmpfs -o mode=755 evr-ubus "${UBUS_SOCKET%/*}" &&
        ln -s "$EVR_UBUS_DIR/prefix/bin/ubus" /opt/evr-bus/ubus &&
        echo real >"$STEP/bus" && start_ubusd && start_keeperd
}

# ended PID: the process is gone, or a zombie not reaped yet.
ended() {
    [ ! -e "/proc/$1/stat" ] || [ "$(cut -d' ' -f3 "/proc/$1/stat")" = Z ]
}

# stop_prog NAME [SIGNAL]: sends SIGNAL (TERM) to the program started as
# NAME ($STEP/NAME.pid) and waits until it has ended.
stop_prog() {
    local pid
    pid=$(cat "$STEP/$1.pid") || return 1
    kill -s "${2:-TERM}" "$pid" 2>/dev/null
    wait_until 30 ended "$pid" || return 1
    wait "$pid" 2>/dev/null
    rm -f "$STEP/$1.pid"
}

# ubusd_listening: a ubusd listens on the bus's socket (the file alone may
# be a killed one's, or be bound and not yet listened on).
ubusd_listening() {
    awk -v path="$UBUS_SOCKET" '$4 == "00010000" && $NF == path { found = 1 } END { exit !found }' /proc/net/unix
}

# start_ubusd: starts ubusd and returns once it takes connections.
start_ubusd() {
    "$EVR_UBUS_DIR/prefix/sbin/ubusd" >>"$STEP/ubusd.err" 2>&1 </dev/null &
    echo $! >"$STEP/ubusd.pid"
    wait_until 30 ubusd_listening
}

# stop_ubusd [SIGNAL]: ends ubusd (SIGTERM, or SIGNAL: KILL for a crash).
stop_ubusd() {
    stop_prog ubusd "$@"
}

# keeperd_on_bus: the bus knows object keeperd.
keeperd_on_bus() {
    "$EVR_UBUS_DIR/prefix/bin/ubus" list keeperd >/dev/null 2>&1
}

# restart_ubusd [SIGNAL]: ubusd ended and started again; returns once a
# running keeperd, which reconnects by itself (about 1 s later), has its
# object on the bus again. One started with -n shows nothing on the bus:
# this waits only for ubusd then.
restart_ubusd() {
    stop_ubusd "$@" && start_ubusd || return 1
    if [ -e "$STEP/keeperd.pid" ] && [[ " $(cat "$STEP/keeperd.opts") " != *" -n "* ]]; then
        wait_until 30 keeperd_on_bus
    fi
}

# start_keeperd [OPTION...]: the tests' keeperd with its options (-d MS
# answers late, -s STATUS answers with that ubus status, -n registers no
# object), appending what it receives to $STEP/keeperd.jsonl; returns once
# its object is registered (with -n, once it is connected). ubusd must run.
start_keeperd() {
    rm -f "$STEP/keeperd.ready"
    printf "%s\n" "$*" >"$STEP/keeperd.opts"
    "$EVR_UBUS_DIR/keeperd" -f "$STEP/keeperd.jsonl" -r "$STEP/keeperd.ready" "$@" \
        >>"$STEP/keeperd.err" 2>&1 </dev/null &
    echo $! >"$STEP/keeperd.pid"
    wait_until 30 test -e "$STEP/keeperd.ready"
}

# stop_keeperd [SIGNAL]: ends keeperd (SIGTERM, or SIGNAL).
stop_keeperd() {
    stop_prog keeperd "$@"
}

# restart_keeperd [OPTION...]: keeperd ended and started again with OPTIONs.
restart_keeperd() {
    stop_keeperd TERM && start_keeperd "$@"
}

# mark KEY: records the guest's time of day under KEY. Times come from
# bash, not date: the MIPS guest's date (busybox on a 32-bit glibc) writes
# %s as -1 past 2038, where a step sets the clock.
mark() {
    echo "$1 $EPOCHREALTIME" >>"$STEP/marks"
}

# start_daemon debug|default [NAME [PREFIX...]]: starts the daemon as an
# init would (clean environment, no arguments), output to $STEP/NAME.out.
start_daemon() {
    local bin=$EVRELAYD_BIN name=${2:-daemon}
    [ "$1" = debug ] && bin=$EVRELAYD_DEBUG_BIN
    [ -x "$bin" ] || { echo "start_daemon: no daemon binary for $1"; return 1; }
    shift 2 2>/dev/null || shift
    mark "$name.start"
    env -i PATH="$DAEMON_PATH" "$@" "$bin" >"$STEP/$name.out" 2>"$STEP/$name.err" </dev/null &
    echo $! >"$STEP/$name.pid"
}

daemon_pid() {
    cat "$STEP/${1:-daemon}.pid"
}

# in_loop [NAME]: the daemon waits in its loop's select, so start-up, with
# its group joins, is over. A wait in poll or waitpid shows another function.
in_loop() {
    [ "$(cat "/proc/$(daemon_pid "$1")/wchan" 2>/dev/null)" = do_select ]
}

# netlink_rows [NAME]: the rows of /proc/net/netlink of the daemon's own
# sockets: sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode.
netlink_rows() {
    local fd inodes=" "
    for fd in "/proc/$(daemon_pid "$1")/fd/"*; do
        inodes+="$(readlink "$fd" | sed -n 's/^socket:\[\([0-9]*\)\]$/\1 /p')"
    done
    awk -v mine="$inodes" 'NR > 1 && index(mine, " " $NF " ")' /proc/net/netlink
}

# drained [NAME]: the daemon waits in its loop with nothing left unread on
# any of its netlink sockets (Rmem, the fifth column, is 0 for each).
drained() {
    in_loop "$1" || return 1
    netlink_rows "$1" | awk '$5 != 0 { left = 1 } END { exit left }'
}

# stopped [NAME]: the daemon is stopped (SIGSTOP has taken effect).
stopped() {
    [ "$(cut -d' ' -f3 "/proc/$(daemon_pid "$1")/stat")" = T ]
}

# no_timer [NAME]: the daemon holds no POSIX timer (the recheck's is gone).
no_timer() {
    [ -z "$(cat "/proc/$(daemon_pid "$1")/timers")" ]
}

has_timer() {
    ! no_timer "$1"
}

# snapshot NAME [DAEMON]: the daemon's /proc status and timers into $STEP.
snapshot() {
    local pid
    pid=$(daemon_pid "$2")
    cat "/proc/$pid/status" >"$STEP/$1.status" 2>&1
    cat "/proc/$pid/timers" >"$STEP/$1.timers" 2>&1
}

# wait_until SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_until() {
    local end=$((EPOCHSECONDS + $1))
    shift
    until "$@"; do
        [ "$EPOCHSECONDS" -ge "$end" ] && { echo "timed out: $*"; return 1; }
        sleep 0.05
    done
}

# finished FILE: the lines of FILE that have their line feed; the last one
# may still be being written by another process. Nothing when FILE is missing.
finished() {
    local -a lines=()
    [ -e "$1" ] && mapfile lines <"$1"
    if [ ${#lines[@]} -gt 0 ] && [ "${lines[-1]: -1}" != $'\n' ]; then
        unset 'lines[-1]'
    fi
    printf '%s' "${lines[@]}"
}

# count FILE TEXT: finished lines of FILE holding TEXT.
count() {
    finished "$1" | grep -cF -- "$2"
}

# at_least N FILE TEXT
at_least() {
    [ "$(count "$2" "$3")" -ge "$1" ]
}

# wait_line TEXT [N [SECONDS]]: waits for the Nth console line with TEXT.
wait_line() {
    wait_until "${3:-30}" at_least "${2:-1}" "$STEP/daemon.out" "$1"
}

# notified: how many notifications reached keeperd (with the stand-in
# client: how many calls it recorded).
notified() {
    if [ "$(cat "$STEP/bus")" = real ]; then
        count "$STEP/keeperd.jsonl" '"msg": '
    else
        count "$STEP/events.jsonl" '"prog": "ubus"'
    fi
}

notified_at_least() {
    [ "$(notified)" -ge "$1" ]
}

# wait_notified N [SECONDS]: waits for the Nth notification to reach keeperd.
wait_notified() {
    wait_until "${2:-30}" notified_at_least "$1"
}

# watch_line TEXT KEY: in the background, marks KEY when TEXT first appears.
watch_line() {
    (wait_until 600 at_least 1 "$STEP/daemon.out" "$1" && mark "$2") &
}

# load_module [PARAM=VALUE...]
load_module() {
    mark module.loading
    insmod "$VRX_TC_KO" "$@" && mark module.load
}

unload_module() {
    rmmod vrx_tc_stub
}

# tc_event MODE ACTION BOND LINE: the driver sends a well-formed message.
tc_event() {
    echo "$*" >"$VRX_SYSFS/tc"
}

# tc_raw HEX...: the driver sends these payload bytes after its genl header.
tc_raw() {
    echo "$*" >"$VRX_SYSFS/raw"
}

# lan_bridge: br-lan 192.168.1.1/24, up, as the gateway has it.
lan_bridge() {
    ip link add br-lan type bridge &&
        ip addr add 192.168.1.1/24 dev br-lan &&
        ip link set br-lan up
}

# send tc M A B L | send raw HEX...: one message from the driver.
send() {
    local kind=$1
    shift
    case $kind in
    tc) tc_event "$@" ;;
    raw) tc_raw "$@" ;;
    *) echo "send: unknown kind $kind"; return 1 ;;
    esac
}

# sleep_until KEY SECONDS: sleeps until SECONDS after the time marked KEY.
sleep_until() {
    local at
    at=$(finished "$STEP/marks" | awk -v k="$1" -v s="$2" '$1 == k { printf "%.3f", $2 + s; exit }')
    [ -n "$at" ] || { echo "sleep_until: no mark $1"; return 1; }
    sleep "$(awk -v at="$at" -v now="$EPOCHREALTIME" 'BEGIN { d = at - now; printf "%.3f", (d > 0 ? d : 0) }')"
}
