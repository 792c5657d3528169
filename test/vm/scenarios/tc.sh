# shellcheck shell=bash
# TC messages of the stand-in driver, loaded before the daemon starts
# (test_vm_tc.py), and two made while keeperd is gone. From the test, lists of messages, each "tc M A B L" or
# "raw HEX...": ACCEPTED, REJECTED; and the message AFTER_REJECTED.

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

step_outage() {
    # keeperd gone while the line changes twice: both changes are kept and
    # reach it, in order, once it is back. The stand-in client (the s390x
    # guest) always gets through, so there is no outage to make.
    [ "$(cat "$STEP/bus")" = real ] || return 0
    lan_bridge && load_module && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    stop_keeperd TERM || return 1
    send tc 2 1 1 3 && wait_line "keeperd unreachable" 1 || return 1
    send tc 1 0 0 0 && wait_line "PPA Event Treated" 2 || return 1
    date +%s.%N >"$STEP/back"
    start_keeperd && wait_notified 2 && wait_line "keeperd reached again" 1
}

run_step step_loaded_first
run_step step_malformed
run_step step_no_ubus
run_step step_outage
