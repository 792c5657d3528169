# shellcheck shell=bash
# The group recheck timer against a driver that is there from the start,
# comes late or never (test_vm_recheck.py). From the test: the daemon's
# lines WARNING (the timer is set up) and JOINED (the group is joined).

step_present() {
    lan_bridge && load_module || return 1
    # SIGUSR1 blocked at the exec, so the mask the daemon inherits is known.
    local block_usr1='import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
os.execv(sys.argv[1], sys.argv[1:])'
    start_daemon debug daemon python3 -c "$block_usr1" || return 1
    wait_line "$JOINED" && snapshot joined
}

step_late() {
    lan_bridge && start_daemon debug || return 1
    wait_line "$WARNING" && mark warning || return 1
    snapshot armed
    watch_line "$JOINED" joined
    sleep_until warning 10 && load_module || return 1
    wait_line "$JOINED" 1 20 && wait_until 5 no_timer && snapshot deleted || return 1
    send tc 2 1 1 3 && wait_notified 1
}

step_never() {
    lan_bridge && ip link add dummy0 type dummy && ip link set dummy0 master br-lan &&
        ip link set dummy0 up && start_daemon debug || return 1
    wait_line "$WARNING" && mark warning || return 1
    snapshot armed
    sleep 3
    ip neigh replace 192.168.1.50 lladdr 02:00:00:00:00:50 nud permanent dev br-lan && mark neigh
    sleep_until warning 22 && snapshot alive && mark end
}

run_step step_present
run_step step_late
run_step step_never
