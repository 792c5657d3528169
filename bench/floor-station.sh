#!/bin/sh
# The least a wired station's change costs, run by the bench in the rig: the
# one-second wait, one reading of the bridge's forwarding listing, the
# client, the mesh script. Prints the time before, after the wait, after the
# listing, and at the end.
# Usage: floor-station.sh JSON
date +%s.%N
sleep 1
date +%s.%N
brctl showmacs br-lan >/dev/null
date +%s.%N
ubus call keeperd notify "$1" >/dev/null
/opt/tessera/scripts/get_sta_mac_from_slave.sh
date +%s.%N
