# shellcheck shell=bash
# A TC change while station changes wait in the daemon's queue, and TC and
# station changes while the listing and the mesh script hang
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

# hang_children: brctl hangs at its first run, the mesh script at every
# run, each until the daemon kills it at its bound; each notes its hang.
hang_children() {
    # shellcheck disable=SC2016 # $0 and $@ are the stand-in's own, not ours
    mv /opt/evr-bin/brctl /opt/evr-bin/brctl.real &&
        printf '#!/bin/sh\nmkdir /opt/brctl-hung 2>/dev/null && exec sleep 60\nexec "$0.real" "$@"\n' \
            >/opt/evr-bin/brctl &&
        printf '#!/bin/sh\nmkdir -p /opt/mesh-hung\nexec sleep 60\n' >/opt/tessera/scripts/get_sta_mac_from_slave.sh &&
        chmod 755 /opt/evr-bin/brctl /opt/tessera/scripts/get_sta_mac_from_slave.sh
}

# A station whose listing hangs, a TC change meanwhile; once the mesh
# script hangs after the station's report, another station and TC change.
step_hung_children() {
    lan_bridge && load_module && hang_children && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    mark a && ip neigh replace 192.168.1.101 lladdr 02:00:00:00:02:01 nud permanent dev br-lan || return 1
    wait_until 30 test -d /opt/brctl-hung || return 1
    mark tc1 && send tc 2 1 1 3 || return 1
    wait_until 60 test -d /opt/mesh-hung || return 1
    mark b && ip neigh replace 192.168.1.102 lladdr 02:00:00:00:02:02 nud permanent dev br-lan || return 1
    mark tc2 && send tc 1 0 0 0 || return 1
    wait_notified 4 60
}

run_step step_backlog
run_step step_hung_children
