#!/bin/bash
# PID 1 of the test VM, on the host's root (read-only) with the result
# directory mounted read-write: runs the scenario, then powers off.
# Usage (from the initramfs): guest.sh RESULTS
results=$1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp TMPDIR=/tmp PYTHONDONTWRITEBYTECODE=1 RESULTS=$results
cd /
# shellcheck source=/dev/null # written by vm.py for each boot
. "$results/env.sh"
# shellcheck source-path=SCRIPTDIR source=guest-lib.sh
. "$(dirname "$0")/guest-lib.sh"
ip link set lo up
echo "guest: up after $(cut -d' ' -f1 /proc/uptime) s"
# A subshell: a scenario that exits early still powers the VM off.
# shellcheck source=/dev/null # the boot's scenario, copied there by vm.py
(. "$results/scenario.sh")
rc=$?
echo "$rc" >"$results/scenario.rc"
echo "guest: scenario ended ($rc) after $(cut -d' ' -f1 /proc/uptime) s"
sync
echo o >/proc/sysrq-trigger
# PID 1 must not end before the power is off.
while :; do :; done
