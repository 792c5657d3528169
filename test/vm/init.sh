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
# qemu's Malta leaves the PCI interrupts edge-triggered (its firmware would
# have made them level-triggered), while the 9p devices share IRQs 10 and
# 11: one device's interrupt raised while another's is pending is lost, and
# 9p then waits for ever. The ELCR of its PIIX4 (I/O port 0x4d1) makes them
# level-triggered.
if grep -q 'MIPS Malta' /proc/cpuinfo; then
    elcr=$(dd if=/dev/port bs=1 skip=$((0x4d1)) count=1 2>/dev/null | od -An -tu1)
    # shellcheck disable=SC2059 # the format is the byte to write
    printf "\\$(printf %o $((elcr | 0x0c)))" | dd of=/dev/port bs=1 seek=$((0x4d1)) count=1 2>/dev/null
fi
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
# scenario needs (build trees, the module), one a line in /binds, are bound
# back in.
mount -t tmpfs tmpfs /newroot/tmp
mount -t tmpfs tmpfs /newroot/run
while read -r b; do
    mkdir -p "/newroot$b" 2>/dev/null
    mount --bind "/host$b" "/newroot$b" || echo "init: cannot bind $b"
done </binds
# Last, as it may lie under /tmp: the mount point is then made in the tmpfs.
mkdir -p "/newroot$results" 2>/dev/null
mount -t 9p -o "$opts" results "/newroot$results" || fail "no result directory"
exec switch_root /newroot /bin/bash "$(cat /guest)" "$results"
