"""A burst of station changes while the daemon is busy: none may be lost.

The daemon reads no message while it handles one (at least a second each),
so a burst waits in the routing socket's receive buffer. Here the daemon is
stopped while 160 stations appear, then resumed; every one must be reported.
Two plain listeners show what a socket with a small or the default buffer
keeps of the same burst. Run with -s to see the figures.
"""
import json
import signal
import subprocess
import time

from rig import joined, netlink_row
from topology import build_lan

N = 160
RTMGRP_NEIGH = 4

# Joins the neighbour group on two sockets, one asking 32 KiB as libnl's
# nl_connect does, one with the system's default; reads nothing until told,
# then counts what each kept.
LISTENER = f"""
import errno, socket, struct, sys
socks = []
for size in (32768, None):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    if size:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
    s.bind((0, {RTMGRP_NEIGH}))
    socks.append(s)
print("ready", flush=True)
sys.stdin.readline()
for s in socks:
    s.setblocking(False)
    kept, overrun = 0, False
    while True:
        try:
            data = s.recv(1 << 16)
        except BlockingIOError:
            break
        except OSError as e:
            if e.errno != errno.ENOBUFS:
                raise
            overrun = True
            continue
        off = 0
        while off + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, off)
            kept += kind == 28
            off += (length + 3) & ~3
    print(s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF), kept, overrun, flush=True)
"""


def station(i):
    return f"02:00:00:00:{i >> 8:02x}:{i & 0xff:02x}", f"192.168.1.{50 + i}"


def rcvbuf(rig, row):
    """sk_rcvbuf (ss: skmem rb) of the socket of that row."""
    proto, portid = int(row[1]), int(row[2])
    # libnl's port ids have the top bit set; ss prints them signed.
    signed = portid - (1 << 32) if portid >= 1 << 31 else portid
    line = next(l for l in rig.sh("ss -f netlink -m -n").stdout.splitlines() if f" {proto}:{signed} " in l)
    skmem = line[line.index("skmem:(") + len("skmem:("):line.rindex(")")]
    return int(next(f for f in skmem.split(",") if f.startswith("rb"))[2:])


def test_burst(rig):
    build_lan(rig)
    stations = [station(i) for i in range(N)]
    # Wired stations: their forwarding entries exist before the daemon starts.
    rig.sh("bridge -batch - <<'EOF'\n" + "".join(f"fdb add {m} dev eth0 master static\n" for m, _ in stations)
           + "EOF")
    d = rig.start_daemon()
    assert rig.wait_for(lambda: joined(d.pid), 10), "the daemon joined no routing group"
    listener = subprocess.Popen(["nsenter", "-t", str(rig.holder), "-n", "-m", "--", "/usr/bin/python3", "-c",
                                 LISTENER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert listener.stdout.readline() == "ready\n"

    d.signal(signal.SIGSTOP)
    rig.sh("ip -batch - <<'EOF'\n" + "".join(f"neigh replace {ip} lladdr {m} nud permanent dev br-lan\n"
                                              for m, ip in stations) + "EOF")
    time.sleep(0.5)
    row = netlink_row(d.pid)
    route_buf, queued, drops = rcvbuf(rig, row), int(row[4]), int(row[8])
    # The PPA socket keeps the buffer libnl's nl_connect gives every socket.
    libnl_buf = rcvbuf(rig, netlink_row(d.pid, 16))
    d.signal(signal.SIGCONT)
    out, _ = listener.communicate("go\n", timeout=30)
    small, default = [l.split() for l in out.splitlines()]

    wanted = {ip: m for m, ip in stations}

    def reported():
        found = {}
        for e in rig.events("ubus"):
            n = json.loads(e["args"][3])
            if n.get("pv3") in wanted:
                found.setdefault(n["pv3"], []).append(n)
        return found

    rig.wait_for(lambda: len(reported()) == N, timeout=N * 1.5 + 60, interval=1)
    found = reported()
    print(f"\nburst: {N} changes made while stopped, {len(found)} reported; routing socket rcvbuf {route_buf} bytes "
          f"(libnl's own, as on the PPA socket: {libnl_buf}), "
          f"{queued} bytes queued ({queued // N} per message), {drops} drops"
          f"\nplain listener, 32 KiB asked (rcvbuf {small[0]}): kept {small[1]} of {N}, overrun {small[2]}"
          f"\nplain listener, default (rcvbuf {default[0]}): kept {default[1]} of {N}, overrun {default[2]}")
    assert len(found) == N
    for ip, got in found.items():
        assert got == [{"notify_id": 34, "type": True, "pn1": "mac", "pv1": wanted[ip], "pn2": "iface_name",
                        "pv2": "br-lan", "pn3": "ipaddr", "pv3": ip, "pn4": "status", "pv4": "NeighbourAdded"}]
    assert drops == 0
    assert [e for e in rig.events() if e["sockets"]] == []
    assert not [r for r in rig.syslog() if "routing events were lost" in r["msg"]]
