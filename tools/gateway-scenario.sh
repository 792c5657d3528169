# shellcheck shell=bash
# The gateway in a box, run inside the VM by tools/gateway-in-a-box (sourced
# by test/vm/guest.sh with the helpers of test/vm/guest-lib.sh).
#
# br-lan 192.168.1.1/24 with the wired port eth0 and the wireless port wlan0
# (veth pairs into station namespaces), WAN eth1; the real bus (ubusd and the
# tests' keeperd, laid by run_step); the daemon starts before the PPA driver,
# which comes 6 s later; then TC changes and stations.

say() {
    printf '\n\033[1;36mgateway | %s\033[0m\n' "$*"
}

# Shows a file as it grows, each line tagged (and edited by SED first).
show() { # show FILE TAG [SED]
    tail -n +1 -F "$1" 2>/dev/null | sed -u "${3:-}
s/^/$2 | /" &
}

# Waits until the daemon has said nothing for 2 s (at most 40 s): one event
# is handled in full before the next is made, and the output stays in order.
settle() {
    local last=-1 now quiet=0
    for _ in $(seq 400); do
        now=$(stat -c %s "$STEP/daemon.out")
        if [ "$now" = "$last" ]; then
            quiet=$((quiet + 1))
            [ "$quiet" -ge 20 ] && return 0
        else
            quiet=0 last=$now
        fi
        sleep 0.1
    done
}

port() { # port NAME NETNS ADDRESS: a bridge port whose far end is a station
    ip netns add "$2"
    ip link add "$1" type veth peer name sta0 netns "$2"
    ip link set "$1" master br-lan up
    ip -n "$2" link set lo up
    ip -n "$2" addr add "$3" dev sta0
    ip -n "$2" link set sta0 up
}

station_join() { # station_join IP MAC PORT
    bridge fdb replace "$2" dev "$3" master static
    ip neigh replace "$1" lladdr "$2" nud permanent dev br-lan
}

station_leave() { # station_leave IP MAC PORT
    ip neigh del "$1" dev br-lan
    bridge fdb del "$2" dev "$3" master
}

gateway() {
    sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    [ "$(cat "$STEP/bus")" = real ] || { echo "gateway: no bus (EVR_UBUS_DIR)"; return 1; }
    # keeperd's records without their time, pid and answer: each message as it got it.
    show "$STEP/keeperd.jsonl" $'\033[1;32mkeeperd\033[0m' 's/^{"time": [0-9.]*, "pid": [0-9]*, "status": [0-9]*, "msg": \(.*\)}$/notify \1/'
    say "the bus: ubusd, and keeperd registered on it (object keeperd, method notify)"

    say "LAN: br-lan 192.168.1.1/24, ports eth0 (wired) and wlan0 (wireless); WAN: eth1 10.0.0.2/30"
    lan_bridge &&
        port eth0 wired 192.168.1.30/24 &&
        port wlan0 wireless 192.168.1.20/24 &&
        ip netns add isp && ip link add eth1 type veth peer name wan0 netns isp || return 1
    ip addr add 10.0.0.2/30 dev eth1 && ip link set eth1 up
    ip -n isp addr add 10.0.0.1/30 dev wan0 && ip -n isp link set wan0 up

    say "evrelayd starts; the PPA driver is not loaded yet"
    start_daemon debug || return 1
    show "$STEP/daemon.out" daemon
    wait_line "Setting up Timer to recheck" || return 1
    settle

    sleep 6
    say "the PPA driver (vrx_tc_stub) is loaded; the next recheck joins its group"
    load_module || return 1
    wait_line "Success in Membership subscription" 1 20 || return 1
    settle

    local tc
    for tc in "1 1 0 0:ATM loaded, single line" "1 0 0 0:ATM unloaded" \
              "2 1 1 1:PTM loaded, bonded, line 1" "2 1 1 2:PTM loaded, bonded, line 2"; do
        say "TC change: ${tc#*:}  (mode action bond line = ${tc%%:*})"
        tc_event "${tc%%:*}" && settle
    done

    say "a wired station 192.168.1.10 (02:00:00:00:01:10) joins on eth0"
    station_join 192.168.1.10 02:00:00:00:01:10 eth0 && settle
    say "a wireless station 192.168.1.21 (02:00:00:00:02:21) joins on wlan0"
    station_join 192.168.1.21 02:00:00:00:02:21 wlan0 && settle
    say "a wireless station 192.168.1.20 pings the gateway"
    ip netns exec wireless busybox ping -c 2 -W 2 192.168.1.1 | sed -u 's/^/station | /'
    settle
    say "a neighbour on the WAN side (eth1) is not a station"
    ip neigh replace 10.0.0.1 lladdr 02:00:00:00:0e:01 nud permanent dev eth1 && settle

    say "the wired station leaves"
    station_leave 192.168.1.10 02:00:00:00:01:10 eth0 && settle
    say "the wireless stations leave"
    station_leave 192.168.1.21 02:00:00:00:02:21 wlan0 && settle
    ip neigh del 192.168.1.20 dev br-lan && settle

    say "done: $(notified) notifications reached keeperd"
}

STEP_TIMEOUT=280 run_step gateway --show
