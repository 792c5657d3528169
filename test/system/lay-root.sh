#!/bin/bash
# Lays the test's own view of the system in the current (private) mount
# namespace: sysfs of the current network namespace, the stand-ins at the
# paths the daemon uses, and a syslog listener at /dev/log. Everything the
# stand-ins record goes to RESULTS.
# Usage: [EVR_UBUS_CLIENT=UBUS] lay-root.sh RESULTS [--hold]   (--hold: stay as the namespace holder)
# /var/run is the namespace's own (the daemon's state file, the bus's
# socket), whatever it is on the machine (a link to /run, or a folder).
# With EVR_UBUS_CLIENT, the daemon's ubus is that real client, with the bus's
# socket at /var/run/ubus/ubus.sock, and /opt/evr-shim/ubus is a recording
# shim that execs it; without, ubus is the stand-in that delivers nothing to
# a bus.
set -eu
results=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
standins="$here/standins"
py=/usr/bin/python3

mount --make-rprivate /
mount -t sysfs sysfs /sys

# A /dev of our own, so that /dev/log is the test's listener.
mount -t tmpfs -o mode=755 evr-dev /dev
for n in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$n"
    mknod -m 666 "/dev/$name" c "$major" "$minor"
done
# A tun device's neighbours are no stations; tests make one.
mkdir /dev/net && mknod -m 666 /dev/net/tun c 10 200
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

# Stand-ins: each is a wrapper that knows where to record.
standin() { # standin PATH NAME [VAR=VALUE]   (the signals ignored at exec, before Python ignores SIGPIPE)
    # shellcheck disable=SC2016 # $$ and $(sed ...) are the wrapper's to expand, not ours
    printf '#!/bin/sh\nEVR_SIGIGN=$(sed -n "s/^SigIgn:\\t//p" /proc/$$/status) %s exec %s %s/record.py %s %s "$@"\n' \
        "${3:-}" "$py" "$standins" "$results" "$2" >"$1"
    chmod 755 "$1"
}
mount -t tmpfs -o mode=755 evr-initd /etc/init.d
standin /etc/init.d/evrelayd init
mount -t tmpfs -o mode=755 evr-opt /opt
mkdir -p /opt/tessera/scripts /opt/evr-bin
standin /opt/tessera/scripts/get_sta_mac_from_slave.sh mesh
standin /opt/evr-bin/brctl brctl
mount -t tmpfs -o mode=755 evr-run "$(realpath /var/run)"
if [ -n "${EVR_UBUS_CLIENT:-}" ]; then
    ln -s "$EVR_UBUS_CLIENT" /opt/evr-bin/ubus
    mkdir /opt/evr-shim
    standin /opt/evr-shim/ubus ubus "EVR_UBUS=$EVR_UBUS_CLIENT"
else
    standin /opt/evr-bin/ubus ubus
fi

"$py" "$standins/syslogd.py" /dev/log "$results/syslog.jsonl" "$results/syslogd.ready" &
echo $! >"$results/syslogd.pid"
for _ in $(seq 400); do [ -e "$results/syslogd.ready" ] && break; sleep 0.05; done
[ -e "$results/syslogd.ready" ] || { echo "syslog listener did not start" >&2; exit 1; }

if [ "${2:-}" = --hold ]; then
    echo $$ >"$results/holder.pid"
    exec sleep infinity
fi
