"""A busy LAN for the rig: stations that talk to the gateway, a record of
every neighbour change the kernel makes, and how the daemon's notifications
cover those changes. Shared by the system tests and bench/busy_lan.py.

    busy = run(rig, 32, 180)          # LAN, stations, recorder, daemon, pings
    busy.figures()                    # made/served a minute, lags, uncovered
    busy.disorder()                   # stations whose states came out of order

Every busy station is a port lanN of br-lan (topology.py builds the bridge),
so each is a mesh station. A wired station costs the daemon the same (two
pipelines, ubus and the script); the wired port eth0 is one name, so a wired
share would need a switch behind it and would show nothing more.

A station's change is a kernel neighbour message that the daemon is meant to
report: an RTM_NEWNEIGH with a link-layer address, or an RTM_DELNEIGH of an
entry seen with one. Like the daemon, a station is its MAC, interface and
IPv4 text together; so a busy station is two: its entry on br-lan and its
forwarding entry on its port (IPv4 "0.0.0.0"). A change is covered by the
first notification of the same station and status that keeperd received at
or after the change (with the stand-in bus, that the client was started
with). Run as a program, this file is the recorder:

    busylan.py record OUT READY
"""
import bisect
import errno
import json
import socket
import struct
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from nlmsgs import RTM_DELNEIGH, RTM_NEWNEIGH, RTMGRP_NEIGH
from rig import PYTHON, json_lines, wait_for
from topology import BRIDGE_IP, build_lan, station_address

SO_RCVBUFFORCE = 33
AF_INET, AF_INET6 = 2, 10
STATUS = {RTM_NEWNEIGH: "NeighbourAdded", RTM_DELNEIGH: "NeighbourDeleted"}
OVERRUN = "Route Socket receive buffer overrun, routing events were lost"
SPREAD = 10.0    # the stations' first pings are spread over this many seconds
REACHABLE_MS = 20000
PIN_REACHABLE = Path(__file__).resolve().parent / "pin-reachable.sh"
NARROW = 150     # busy stations that 192.168.1.100-249 holds; more need a wide LAN


# ---- the recorder (runs in the rig's namespaces) ----

def neigh_messages(data, names):
    """The neighbour messages of one datagram as dicts; names caches the
    interface names by index."""
    off = 0
    while off + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, off)
        if length < 16 or off + length > len(data):
            return
        if kind in STATUS and length >= 28:
            family, ifindex, state = struct.unpack_from("=B3xiH", data, off + 16)
            attrs, a = {}, off + 28
            while a + 4 <= off + length:
                alen, atype = struct.unpack_from("=HH", data, a)
                if alen < 4:
                    break
                attrs[atype & 0x3fff] = data[a + 4:a + alen]
                a += (alen + 3) & ~3
            dst = attrs.get(1)
            lladdr = attrs.get(2)
            if ifindex not in names:
                try:
                    names[ifindex] = socket.if_indextoname(ifindex)
                except OSError:
                    names[ifindex] = "Unknown"
            yield {"type": kind, "family": family, "ifname": names[ifindex], "state": state,
                   "dst": socket.inet_ntop(family, dst) if dst and family in (AF_INET, AF_INET6) else None,
                   "lladdr": ":".join(f"{b:02x}" for b in lladdr) if lladdr else None}
        off += (length + 3) & ~3


def datagrams(s, size):
    """The datagrams of a netlink socket as they come, None where some were
    lost (ENOBUFS); on a non-blocking socket, until it is empty."""
    while True:
        try:
            yield s.recv(size)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno != errno.ENOBUFS:
                raise
            yield None


def record(out, ready):
    """Writes every neighbour message of this namespace with its arrival time
    (time.time(), the clock of keeperd's and the stand-ins' records), one JSON line each."""
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
    s.bind((0, RTMGRP_NEIGH))
    names = {}
    with open(out, "a", buffering=1) as f:
        open(ready, "w").close()
        for data in datagrams(s, 1 << 20):
            t = time.time()
            if data is None:
                f.write(json.dumps({"time": t, "overrun": True}) + "\n")
                continue
            for m in neigh_messages(data, names):
                f.write(json.dumps({"time": t, **m}) + "\n")


class Recorder:
    """The recorder, started in the rig before the daemon."""

    def __init__(self, rig, name="neigh"):
        self.path = rig.dir / f"{name}.jsonl"
        ready = rig.dir / f"{name}.ready"
        self.proc = rig.spawn([PYTHON, __file__, "record", str(self.path), str(ready)], name=name)
        if not wait_for(ready.exists, 10):
            raise RuntimeError("the neighbour recorder did not start")

    def messages(self):
        return json_lines(self.path)

    def overran(self):
        return any(m.get("overrun") for m in self.messages())

    def changes(self):
        return changes(self.messages())


# ---- changes, notifications and how they meet ----

@dataclass(frozen=True)
class Event:
    time: float
    station: tuple   # (MAC, interface, IPv4 text)
    status: str


def changes(messages):
    """The station changes among the kernel's messages: IPv6, and RTM_NEWNEIGH
    without link-layer address (INCOMPLETE, FAILED), are left out; an
    RTM_DELNEIGH without one takes the MAC last seen for its address."""
    known, found = {}, []
    for m in messages:
        if m.get("overrun") or m["family"] == AF_INET6:
            continue
        where = (m["ifname"], m["dst"] or "0.0.0.0")
        mac = m["lladdr"]
        if m["type"] == RTM_NEWNEIGH and mac:
            known[where] = mac
        elif m["type"] == RTM_DELNEIGH:
            mac = mac or known.get(where)
            known.pop(where, None)
        if mac:
            found.append(Event(m["time"], (mac, *where), STATUS[m["type"]]))
    return found


def notifications(rig):
    """The station notifications keeperd received, in order, at the time it
    received each (with the stand-in bus, when the client started)."""
    found = []
    for r in rig.received():
        n = r["msg"]
        v = [n.get(f"pv{i}") for i in range(1, 6)]
        if n.get("notify_id") == 34:
            found.append(Event(r["time"], tuple(v[0:3]), v[3]))
        elif n.get("notify_id") == 173:
            found.append(Event(r["time"], tuple(v[1:4]), v[4]))
    return found


def cover(made, notes):
    """[(change, lag or None)]: the lag of each change until the first
    notification of its station and status received at or after it."""
    times = {}
    for n in notes:
        times.setdefault((n.station, n.status), []).append(n.time)
    for t in times.values():
        t.sort()
    found = []
    for c in made:
        t = times.get((c.station, c.status), [])
        i = bisect.bisect_left(t, c.time)
        found.append((c, t[i] - c.time if i < len(t) else None))
    return found


def _collapsed(events):
    """Each station's statuses in order, repeats collapsed."""
    seq = {}
    for e in events:
        s = seq.setdefault(e.station, [])
        if not s or s[-1] != e.status:
            s.append(e.status)
    return seq


def disorder(made, window, notes):
    """Stations whose notified states are not the states their changes
    reached, in order (repeats collapsed): the notified ones must start the
    kernel's sequence of all changes and hold at least those of the window."""
    kernel, inside, notified = _collapsed(made), _collapsed(window), _collapsed(notes)
    found = {}
    for k in set(kernel) | set(notified):
        want, got = kernel.get(k, []), notified.get(k, [])
        if got != want[:len(got)] or len(got) < len(inside.get(k, [])):
            found[k] = (want, got)
    return found


def summary(f):
    """One line of figures()."""
    def s(v):
        return "-" if v is None else f"{v:.2f}"
    return (f"{f['stations']} stations for {f['seconds']:.0f} s: made {f['made_per_min']:.1f}/min, "
            f"served {f['served_per_min']:.1f}/min, notified {f['notified_per_min']:.1f}/min; lag median "
            f"{s(f['lag_median'])}, p99 {s(f['lag_p99'])}, worst {s(f['lag_worst'])} s; "
            f"{f['uncovered']} uncovered, overrun {f['overrun']}")


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    s = sorted(values)
    return s[max(0, min(len(s) - 1, -(-len(s) * p // 100) - 1))]


# ---- the busy LAN ----

@dataclass
class BusyStation:
    port: str
    mac: str
    ip: str
    ns: object   # rig.Station


def wide_ip(k):
    """The k-th IPv4 address of a wide LAN beyond 192.168.1.0/24: 192.168.2.1 on, 250 to a /24."""
    return f"192.168.{2 + k // 250}.{1 + k % 250}"


def widen(rig):
    """br-lan's /24 becomes a /16, for more made-up stations than 192.168.1.0/24 holds; before the
    daemon starts, as it reads the netmask once."""
    rig.sh(f"ip addr del {BRIDGE_IP}/24 dev br-lan && ip addr add {BRIDGE_IP}/16 dev br-lan")


def busy_address(i):
    """MAC and IPv4 of busy station i, apart from other made-up stations: 192.168.1.100 to .249 for
    the first NARROW, then wide_ip(), which only a widened LAN holds."""
    mac, ip = station_address(i, block=0x10, first=100)
    return mac, ip if i < NARROW else wide_ip(i - NARROW)


def add_stations(rig, n):
    """n stations, each in a namespace of its own behind the port lanI of br-lan; beyond NARROW of
    them, in a /16 (widen())."""
    prefix = 24 if n <= NARROW else 16
    made = []
    for i in range(n):
        mac, ip = busy_address(i)
        made.append(BusyStation(f"lan{i}", mac, ip, rig.station(f"busy{i}")))
    rig.batch([c for s in made for c in (
        f"link add {s.port} type veth peer name lan0 address {s.mac} netns {s.ns.pid}",
        f"link set {s.port} master br-lan", f"link set {s.port} up")])
    for s in made:
        # No IPv6: only the pings make the gateway's neighbour entries.
        s.ns.sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
                f"&& ip link set lo up && ip addr add {s.ip}/{prefix} dev lan0 && ip link set lan0 up")
    return made


def reachable_ms(rig):
    """br-lan's present reachable time (ms)."""
    out = rig.sh("ip ntable show dev br-lan name arp_cache").stdout
    return int(out.split(" reachable ")[1].split()[0])


def pin_reachable(rig, ms=REACHABLE_MS, slack=500):
    """A station's entry goes STALE one reachable time after it was last
    confirmed, so that time sets the load: about three changes (STALE, then
    PROBE and REACHABLE together; DELAY is not announced) every reachable
    time plus the 5 s first-probe delay. The kernel draws it per device
    between 0.5 and 1.5 times the base, and draws again for every device
    every 300 s. Runs that compare need the same: this draws until it lies
    within slack of ms, and a keeper in the rig pins it again within a
    second of every new draw (pin-reachable.sh). 20 s gives about 7 changes a
    station a minute."""
    rig.sh(f"{PIN_REACHABLE} {ms} {slack}")
    rig.spawn(["bash", str(PIN_REACHABLE), str(ms), str(slack), "--keep"], name="reachable")
    return reachable_ms(rig)


def ping(stations, seconds):
    """Each station pings the gateway twice a second until `seconds` from now;
    the first pings are spread evenly over SPREAD seconds, as the stations of
    a home do not wake together. The rig ends them when it closes."""
    for i, s in enumerate(stations):
        delay = i * SPREAD / len(stations)
        s.ns.popen(["sh", "-c", f"sleep {delay:.3f}; exec busybox ping -q -i 0.5 -c {int(seconds * 2)} "
                                f"-w {max(1, int(seconds - delay))} {BRIDGE_IP}"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class BusyLan:
    """One run: its stations, the window of the pings, what was recorded."""

    def __init__(self, rig, daemon, recorder, stations, since, until, reachable=None):
        self.rig, self.daemon, self.recorder, self.stations = rig, daemon, recorder, stations
        self.reachable = reachable   # br-lan's reachable time (ms) at the start and the end
        self.since, self.until = since, until
        macs = {s.mac for s in stations}
        self.made = [c for c in recorder.changes() if c.station[0] in macs]
        self.window = [c for c in self.made if since <= c.time < until]
        self.notes = [n for n in notifications(rig) if n.station[0] in macs]

    def lags(self):
        return cover(self.window, self.notes)

    def disorder(self):
        return disorder(self.made, self.window, self.notes)

    def overrun(self):
        return bool(self.daemon.lines(text=OVERRUN) or
                    [r for r in self.rig.syslog() if OVERRUN in r["msg"]])

    def figures(self):
        lags = self.lags()
        got = [lag for _, lag in lags if lag is not None]
        minutes = (self.until - self.since) / 60
        return {
            "stations": len(self.stations), "seconds": round(self.until - self.since, 1),
            "made_per_min": len(lags) / minutes, "served_per_min": len(got) / minutes,
            "notified_per_min": len([n for n in self.notes if self.since <= n.time < self.until]) / minutes,
            "lag_median": percentile(got, 50) if got else None,
            "lag_p99": percentile(got, 99) if got else None,
            "lag_worst": max(got) if got else None,
            "uncovered": len(lags) - len(got), "overrun": self.overrun(),
            "series": [[round(c.time - self.since, 3), round(lag, 3)] for c, lag in lags if lag is not None],
        }


def run(rig, n, seconds, binary=None, drain=20.0, during=time.sleep):
    """Builds the LAN and n busy stations, starts the recorder, then the
    daemon, has the stations ping for `seconds` (during(seconds) passes
    them: what else the run does meanwhile, as taking keeperd away), and
    waits up to `drain` seconds more for the window's last changes to be
    covered."""
    build_lan(rig)
    if n > NARROW:
        widen(rig)
    first = pin_reachable(rig)
    stations = add_stations(rig, n)
    recorder = Recorder(rig)
    daemon = rig.start_joined(binary=binary)
    since = time.time()
    ping(stations, seconds)
    during(seconds)
    until = since + seconds
    wait_for(lambda: None not in [lag for _, lag in BusyLan(rig, daemon, recorder, stations, since, until).lags()],
             drain, 1.0)
    return BusyLan(rig, daemon, recorder, stations, since, until, (first, reachable_ms(rig)))


if __name__ == "__main__" and sys.argv[1:2] == ["record"]:
    record(sys.argv[2], sys.argv[3])
