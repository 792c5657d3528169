# shellcheck shell=bash
# A TC change while station changes wait in the daemon's queue
# (test_vm_tc_under_load.py). From the test: STATIONS, how many stations
# join at once.

step_backlog() {
    lan_bridge && load_module && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    for i in $(seq 1 "$STATIONS"); do
        printf 'neigh replace 192.168.1.%d lladdr 02:00:00:00:01:%02x nud permanent dev br-lan\n' $((100 + i)) "$i"
    done | ip -batch - && mark stations || return 1
    wait_notified 1 60 || return 1
    mark tc && send tc 2 1 1 3 || return 1
    wait_notified $((STATIONS + 1)) 300
}

run_step step_backlog
