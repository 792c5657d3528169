# shellcheck shell=bash
# A wired station joins and leaves on br-lan's port eth0 (test_vm_station.py),
# with the real bus; once more with the guest's clock in 2100.

# station: br-lan with the veth port eth0, the driver, the debug daemon in
# its loop; then the station 192.168.1.10 joins (its MAC learnt on eth0, then
# its neighbour entry made) and leaves (the entry gone, then the MAC), each
# change once the one before it has reached keeperd.
station() {
    lan_bridge && ip link add eth0 type veth peer name sta0 && ip link set eth0 master br-lan up &&
        ip link set sta0 up && load_module && start_daemon debug || return 1
    wait_line "Membership subscription" || return 1
    bridge fdb replace 02:00:00:00:01:10 dev eth0 master static && wait_notified 1 &&
        ip neigh replace 192.168.1.10 lladdr 02:00:00:00:01:10 nud permanent dev br-lan && wait_notified 2 &&
        ip neigh del 192.168.1.10 dev br-lan && wait_notified 3 &&
        bridge fdb del 02:00:00:00:01:10 dev eth0 master && wait_notified 4
}

step_station() {
    station
}

step_station_2100() {
    # 1 January 2100, 00:00:00 UTC: far past what a 32-bit time_t holds.
    date -u -s @4102444800 >/dev/null && station
}

run_step step_station
run_step step_station_2100
