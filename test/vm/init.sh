#!/bin/busybox sh
# shellcheck shell=dash
# Reaches the roots over 9p (the host's, and the guest's own where the boot
# has one), mounts the result directory at its host path and hands over to
# guest.sh there.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /newroot /host
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r m; do insmod "/modules/$m" || echo "init: insmod $m failed"; done </modules.order
arg() { sed -n "s/.*evr.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
results=$(arg results)
opts=trans=virtio,version=9p2000.L,msize=262144
fail() { echo "init: $*"; echo o >/proc/sysrq-trigger; sleep 10; }
mount -t 9p -o "$opts,cache=loose,ro" hostroot /host || fail "no host root"
if [ "$(arg root)" = guest ]; then
    mount -t 9p -o "$opts,cache=loose,ro" guestroot /newroot || fail "no guest root"
else
    mount --bind /host /newroot
fi
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
# The guest's /tmp and /run are its own; the host directories that the
# scenario needs (build trees, the module) are bound back in.
mount -t tmpfs tmpfs /newroot/tmp
mount -t tmpfs tmpfs /newroot/run
for b in $(arg binds | tr : ' '); do
    mkdir -p "/newroot$b" 2>/dev/null
    mount --bind "/host$b" "/newroot$b" || echo "init: cannot bind $b"
done
# Last, as it may lie under /tmp: the mount point is then made in the tmpfs.
mkdir -p "/newroot$results" 2>/dev/null
mount -t 9p -o "$opts" results "/newroot$results" || fail "no result directory"
exec switch_root /newroot /bin/bash "$(cat /guest)" "$results"
