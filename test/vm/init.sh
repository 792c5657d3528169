#!/bin/busybox sh
# shellcheck shell=dash
# Reaches the host's root over 9p, mounts the result directory at its host
# path and hands over to guest.sh there.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /newroot
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r m; do insmod "/modules/$m" || echo "init: insmod $m failed"; done </modules.order
results=$(sed -n 's/.*evr.results=\([^ ]*\).*/\1/p' /proc/cmdline)
opts=trans=virtio,version=9p2000.L,msize=262144
fail() { echo "init: $*"; echo o >/proc/sysrq-trigger; sleep 10; }
mount -t 9p -o "$opts,cache=loose,ro" hostroot /newroot || fail "no host root"
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
# The guest's /tmp and /run are its own; host directories below them that
# the scenario needs (build trees, the module) are bound back in.
binds=$(sed -n 's/.*evr.binds=\([^ ]*\).*/\1/p' /proc/cmdline | tr : ' ')
mkdir -p /host-tmp /host-run
mount --bind /newroot/tmp /host-tmp
mount --bind /newroot/run /host-run
mount -t tmpfs tmpfs /newroot/tmp
mount -t tmpfs tmpfs /newroot/run
for b in $binds; do
    case $b in /tmp/*) src=/host-tmp/${b#/tmp/} ;; /run/*) src=/host-run/${b#/run/} ;; *) continue ;; esac
    mkdir -p "/newroot$b" && mount --bind "$src" "/newroot$b" || echo "init: cannot bind $b"
done
# Last, as it may lie under /tmp: the mount point is then made in the tmpfs.
mkdir -p "/newroot$results" 2>/dev/null
mount -t 9p -o "$opts" results "/newroot$results" || fail "no result directory"
exec switch_root /newroot /bin/bash "$(cat /guest)" "$results"
