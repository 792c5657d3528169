#!/bin/bash
# Pins br-lan's reachable time near MS (within SLACK): the kernel draws it
# between 0.5 and 1.5 times the base, so the base is set again, and the
# kernel draws again, until it lies near. With --keep, it is pinned again
# within a second of every new draw, for as long as the script runs.
# Usage: pin-reachable.sh MS SLACK [--keep]
ms=$1 slack=$2

near() {
    local r
    r=$(ip ntable show dev br-lan name arp_cache | sed -n 's/.* reachable \([0-9]*\) .*/\1/p')
    [ $((r - ms)) -le "$slack" ] && [ $((ms - r)) -le "$slack" ]
}

pin() {
    for _ in $(seq 500); do
        sysctl -qw net.ipv4.neigh.br-lan.base_reachable_time_ms="$ms"
        near && return 0
    done
    return 1
}

pin || exit 1
if [ "${3:-}" = --keep ]; then
    while sleep 1; do near || pin; done
fi
