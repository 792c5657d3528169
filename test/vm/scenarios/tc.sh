# shellcheck shell=bash
# TC messages of the stand-in driver, loaded before the daemon starts
# (test_vm_tc.py). From the test, lists of messages, each "tc M A B L" or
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
        wait_ubus $n && wait_line "PPA Event Treated" $n || return 1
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
        printf '{"records": %d, "ubus": %d}\n' "$(count "$STEP/syslog.jsonl" '"priority"')" "$(ubus_calls)" \
            >>"$STEP/counts.jsonl"
    done
    message "$AFTER_REJECTED" && wait_ubus 1
}

step_no_ubus() {
    lan_bridge && load_module && rm /opt/evr-bin/ubus && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    send tc 1 1 0 0 && wait_line "PPA Event Treated" 1 || return 1
    send tc 2 1 1 1 && wait_line "PPA Event Treated" 2
}

run_step step_loaded_first
run_step step_malformed
run_step step_no_ubus
