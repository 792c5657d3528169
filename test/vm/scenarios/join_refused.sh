# shellcheck shell=bash
# The PPA group resolves but cannot be joined: the driver wants CAP_NET_ADMIN
# for it and the daemon runs without (test_vm_join_refused.py).

step_refused_at_start() {
    lan_bridge && load_module join_cap=1 && start_daemon debug daemon setpriv --bounding-set -net_admin || return 1
    wait "$(daemon_pid)"
    echo $? >"$STEP/exit"
}

step_refused_on_recheck() {
    lan_bridge && ip link add dummy0 type dummy && ip link set dummy0 master br-lan &&
        ip link set dummy0 up && start_daemon debug daemon setpriv --bounding-set -net_admin || return 1
    wait_line "Setting up Timer to recheck" && mark warning && load_module join_cap=1 || return 1
    wait_line "Error in Membership subscription" 1 10 && mark refused && wait_until 5 no_timer || return 1
    snapshot refused
    ip neigh replace 192.168.1.50 lladdr 02:00:00:00:00:50 nud permanent dev br-lan
    wait_line "Received ARP table change event" 1 20 && wait_notified 1 && sleep_until warning 14 &&
        snapshot alive
}

run_step step_refused_at_start
run_step step_refused_on_recheck
