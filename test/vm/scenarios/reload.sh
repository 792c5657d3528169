# shellcheck shell=bash
# Reloads of the PPA driver while the daemon runs (test_vm_reload.py). From
# the test: the daemon's lines JOINED (the group is joined), GONE (it went
# away) and HANDLER (the recheck's prefix); the TC changes TC1, TC2 and TC3
# ("M A B L") sent before, between and after the reloads; BURST, a list of
# changes sent right before the driver goes away; QUIET, the seconds the
# tries' wake-ups are watched.

# ids FILE: the driver's groups as the controller lists them.
ids() {
    genl ctrl get name vrx_tc_notify >"$STEP/$1"
}

# rejoined N: the Nth join by a recheck, with the timer gone.
rejoined() {
    wait_until 20 at_least "$1" "$STEP/daemon.out" "$HANDLER, " && wait_until 5 no_timer
}

# settled: as many joins by a recheck as times the group went away, no timer.
settled() {
    [ "$(count "$STEP/daemon.out" "$GONE")" -eq "$(count "$STEP/daemon.out" "$HANDLER, ")" ] && no_timer
}

# lan_quiet: br-lan's IPv6 link-local address is in place (its local route
# comes after the address's line), and the daemon has read all of it.
lan_quiet() {
    ip -6 route show table local dev br-lan | grep -q '^local fe80::' && drained
}

# gone_seen N: the Nth line of the group going away.
gone_seen() {
    wait_line "$GONE" "$1" 20
}

joined_at_start() {
    load_module && start_daemon debug && wait_line "$JOINED"
}

# wakes SECONDS: the daemon's wake-ups over SECONDS into $STEP/wakes.
wakes() {
    python3 "$EVR_VM/wakes.py" "$(daemon_pid)" "$1" >"$STEP/wakes"
}

step_reload() {
    lan_bridge && joined_at_start && ids ids.before || return 1
    send tc "$TC1" && wait_notified 1 || return 1
    unload_module && gone_seen 1 || return 1
    snapshot armed
    load_module spare_group=1 && ids ids.after && rejoined 1 || return 1
    snapshot rejoined
    send tc "$TC2" && wait_notified 2 && send tc "$TC3" && wait_notified 3 || return 1
    # Time for a late or repeated delivery to show.
    sleep 1
}

step_reload_after_burst() {
    lan_bridge && joined_at_start || return 1
    n=0
    for m in "${BURST[@]}"; do
        send tc "$m" || return 1
        n=$((n + 1))
    done
    unload_module && load_module && rejoined 1 && wait_notified $n || return 1
    send tc "$TC2" && wait_notified $((n + 1)) && sleep 1
}

step_two_reloads() {
    lan_bridge && joined_at_start && send tc "$TC1" && wait_notified 1 || return 1
    # Two reloads straight after each other, the second changing the group's id.
    unload_module && load_module && unload_module && load_module spare_group=1 || return 1
    # The controller's messages are all queued by now; the daemon reads them all.
    gone_seen 1 && wait_until 20 drained && wait_until 20 settled || return 1
    send tc "$TC2" && wait_notified 2 || return 1
    n=$(count "$STEP/daemon.out" "$GONE")
    unload_module && load_module && gone_seen $((n + 1)) && rejoined $((n + 1)) || return 1
    send tc "$TC3" && wait_notified 3 && sleep 1
}

step_removed() {
    # br-lan without ports: no carrier, so no link or IPv6 events of its own
    # come to wake the daemon while its tries are counted.
    lan_bridge && joined_at_start || return 1
    unload_module && gone_seen 1 || return 1
    snapshot armed
    ip neigh replace 192.168.1.50 lladdr 02:00:00:00:00:50 nud permanent dev br-lan &&
        wait_notified 1 && wait_until 20 at_least 1 "$STEP/events.jsonl" '"prog": "mesh"' || return 1
    # The neighbour's last line, then only the timer's tries.
    wait_until 20 lan_quiet && wakes "$QUIET" && snapshot alive
}

step_idle_default() {
    lan_bridge && load_module && start_daemon default && wait_until 20 lan_quiet || return 1
    wakes 60 && snapshot idle || return 1
    # The default build logs nothing: the timer shows the going and the rejoin.
    unload_module && wait_until 20 has_timer && load_module spare_group=1 && wait_until 20 no_timer &&
        send tc "$TC2" && wait_notified 1 && sleep 1
}

run_step step_reload
run_step step_reload_after_burst
run_step step_two_reloads
run_step step_removed
run_step step_idle_default
