# shellcheck shell=bash
# TC messages of the stand-in driver, loaded before the daemon starts
# (test_vm_tc.py), two made while keeperd is gone, two kept across a restart
# of the daemon, a burst that overruns the PPA socket, and three sent by a
# daemon started with SIGCHLD blocked. From the test, lists of messages,
# each "tc M A B L" or "raw HEX...": ACCEPTED, REJECTED; the message
# AFTER_REJECTED; the burst's size BURST.

# message TEXT: sends one message written as "tc M A B L" or "raw HEX...".
message() {
    local kind words
    read -r kind words <<<"$1"
    send "$kind" "$words"
}

step_loaded_first() {
    lan_bridge && load_module && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    n=0
    for m in "${ACCEPTED[@]}"; do
        message "$m" || return 1
        n=$((n + 1))
        wait_notified $n && wait_line "PPA Event Treated" $n || return 1
    done
}

step_malformed() {
    lan_bridge && load_module && start_daemon default && wait_until 20 in_loop || return 1
    n=0
    for m in "${REJECTED[@]}"; do
        message "$m" || return 1
        n=$((n + 1))
        wait_until 20 at_least $n "$STEP/syslog.jsonl" "Invalid parameters" || return 1
        sleep 0.5
        printf '{"records": %d, "notified": %d}\n' "$(count "$STEP/syslog.jsonl" '"priority"')" "$(notified)" \
            >>"$STEP/counts.jsonl"
    done
    message "$AFTER_REJECTED" && wait_notified 1
}

step_no_ubus() {
    # No client on the daemon's PATH, real or stand-in; keeperd is there.
    rm -f /opt/evr-bin/ubus /opt/evr-bus/ubus
    ! PATH=$DAEMON_PATH command -v ubus || return 1
    lan_bridge && load_module && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    send tc 1 1 0 0 && wait_line "PPA Event Treated" 1 || return 1
    send tc 2 1 1 1 && wait_line "PPA Event Treated" 2
}

# keep_two_changes: the daemon started, keeperd gone, and the line changes
# twice: the daemon keeps both.
keep_two_changes() {
    lan_bridge && load_module && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    stop_keeperd TERM || return 1
    send tc 2 1 1 3 && wait_line "keeperd unreachable" 1 || return 1
    send tc 1 0 0 0 && wait_line "PPA Event Treated" 2
}

step_outage() {
    # Both changes kept while keeperd is gone reach it, in order, once it is
    # back. The stand-in client (the s390x guest) always gets through, so
    # there is no outage to make.
    [ "$(cat "$STEP/bus")" = real ] || return 0
    keep_two_changes || return 1
    date +%s.%N >"$STEP/back"
    start_keeperd && wait_notified 2 && wait_line "keeperd reached again" 1
}

step_restart_pending() {
    # The two changes kept, a station joins, and the daemon is stopped and
    # started again meanwhile. The new one sends the two changes first, in
    # order, once keeperd is back, then the station.
    [ "$(cat "$STEP/bus")" = real ] || return 0
    keep_two_changes || return 1
    ip neigh replace 192.168.1.50 lladdr 02:00:00:00:00:50 nud permanent dev br-lan || return 1
    stop_prog daemon TERM || return 1
    start_daemon debug daemon2 && wait_until 30 at_least 1 "$STEP/daemon2.out" "Start-up read" || return 1
    date +%s.%N >"$STEP/back"
    start_keeperd && wait_notified 3
}

step_overrun() {
    # Stopped, the daemon misses a burst of TC messages larger than its PPA
    # socket's buffer (BURST of them); continued, it says so once and reads
    # the socket to its end.
    lan_bridge && load_module && start_daemon default && wait_until 20 in_loop || return 1
    kill -STOP "$(daemon_pid)" && wait_until 10 stopped && echo "$BURST 2 1 0 0" >"$VRX_SYSFS/burst" || return 1
    # The PPA socket is the generic netlink one that holds messages now.
    netlink_rows | awk '$2 == 16 && $5 != 0' >"$STEP/ppa.row"
    ss -f netlink -m -n >"$STEP/ss"
    kill -CONT "$(daemon_pid)" || return 1
    wait_until 60 at_least 1 "$STEP/syslog.jsonl" "PPA Socket receive buffer overrun" && wait_until 60 drained
}

step_sigchld_blocked() {
    # Started by a launcher that left SIGCHLD blocked, with the driver there
    # (so no recheck timer): three changes back to back, each sent once the
    # client of the one before is seen to end. No IPv6 on br-lan: its
    # address's events would wake the daemon, which then looks at its
    # clients anyway.
    lan_bridge && sysctl -qw net.ipv6.conf.br-lan.disable_ipv6=1 && load_module || return 1
    start_daemon debug daemon python3 -c \
        'import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD}); os.execv(sys.argv[1], sys.argv[1:])' ||
        return 1
    wait_line "Membership subscription" && wait_until 30 in_loop || return 1
    snapshot started
    date +%s.%N >"$STEP/sent"
    send tc 1 1 0 0 && send tc 2 0 1 2 && send tc 2 1 0 0 && wait_notified 3 90
}

run_step step_loaded_first
run_step step_malformed
run_step step_no_ubus
run_step step_outage
run_step step_restart_pending
run_step step_overrun
run_step step_sigchld_blocked
