#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/seed-*.
Inputs found by fuzzing that ever failed are kept next to them (crash-*,
timeout-*, oom-*, leak-*) and are never rewritten here."""
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "system"))
from nlmsgs import multipath_route, neigh, nlmsg, tc  # noqa: E402


MAC = bytes.fromhex("02aabbccdd01")
STATE_MAGIC = 0x53525645


def state(names=(), stations=(), tcs=(), version=1):
    """A state file: its header (the target makes the checksum right), then
    the interface names, the stations and the TC changes."""
    head = struct.pack("=IHHIII", STATE_MAGIC, version, len(names), len(stations), len(tcs), 0)
    return head + b"".join(struct.pack("=i16s", i, n) for i, n in names) \
        + b"".join(struct.pack("=i4s6sBB", i, a, m, k, 0) for i, a, m, k in stations) \
        + b"".join(struct.pack("=BBBBi", *t[:3], 0, t[3]) for t in tcs)


IP = bytes([192, 168, 1, 50])

SEEDS = {
    "ppa": {
        "atm-load": b"\x00" + tc(1, 1, 0, 7),
        "ptm-bonded-line2": b"\x08" + tc(2, 0, 1, 2),
        "line-max": b"\x08" + tc(2, 1, 1, 0xFFFFFFFF),
        "mode3": b"\x08" + tc(3, 1, 0, 0),
        "attr-len12": b"\x08" + tc(1, 1, 0, 0, lens=(12, 8, 8, 8)),
        "order-2134": b"\x08" + tc(1, 1, 0, 0, types=(2, 1, 3, 4)),
        "short-8": b"\x08" + nlmsg(0x1a, bytes([1, 1, 0, 0, 8, 0, 1, 0])),
        "two-in-one": b"\x08" + tc(1, 1, 0, 0) + tc(2, 0, 1, 1),
        "forged": b"\x0c" + tc(1, 1, 0, 7),
        "done": b"\x08" + nlmsg(3, b"\0" * 4, flags=2),
    },
    "neigh": {
        "new-lan": b"\x08" + neigh(28, 2, 1, IP, MAC),
        "new-wired": b"\x0a" + neigh(28, 2, 1, IP, MAC),
        "own-address": b"\x09" + neigh(28, 2, 1, IP, MAC),
        "del-lan": b"\x08" + neigh(29, 2, 1, IP, MAC),
        "no-lladdr": b"\x08" + neigh(28, 2, 1, IP),
        "fdb": b"\x08" + neigh(28, 7, 1, None, MAC),
        "ipv6": b"\x08" + neigh(28, 10, 1, bytes(15) + b"\x05", MAC),
        "multicast": b"\x08" + neigh(28, 2, 1, IP, bytes.fromhex("01005e000001")),
        "outside": b"\x08" + neigh(28, 2, 1, bytes([10, 1, 2, 3]), MAC),
        "no-bridge-address": b"\x18" + neigh(28, 2, 1, IP, MAC),
        "no-interface": b"\x08" + neigh(28, 2, 999999, IP, MAC),
        "burst": b"\x08" + b"".join(neigh(28, 2, 1, bytes([192, 168, 1, i]), MAC[:5] + bytes([i]))
                                    for i in range(2, 6)),
        "forged": b"\x0c" + neigh(28, 2, 1, IP, MAC),
        "multipath-0": b"\x08" + multipath_route(0),
        "multipath-9": b"\x08" + multipath_route(9),
    },
    "notify": {
        "tc": bytes([0]) + struct.pack("=i", 7) + b"\x04\x00" + b"atm\0load\0singleline",
        "tc-line-max": bytes([0]) + struct.pack("=i", -1) + b"\x00\x10" + b"ptm\0unload\0bonded",
        "arp": bytes([1]) + struct.pack("=i", 0) + b"\x00\x40"
        + b"02:aa:bb:cc:dd:01\0br-lan\0192.168.1.50\0NeighbourAdded",
        "mesh-odd-name": bytes([2]) + struct.pack("=i", 0) + b"\x01\x00"
        + b"02:aa:bb:cc:dd:01\0q'\"\\x\x01\x1f\0192.168.1.50\0NeighbourDeleted",
        "utf8": bytes([1]) + struct.pack("=i", 0) + b"\x00\x20" + "m\u00e4c\0\u20ac\u00e9\0ip\0s".encode(),
        "not-utf8": bytes([2]) + struct.pack("=i", 0) + b"\x00\x30" + b"\xff\0\xc3(\xc0\xaf\0\xed\xa0\x80\0a\xe2\x82",
    },
    "checks": {
        "lan": b"192.168.1.50\0192.168.1.1\0255.255.255.0\002:aa:bb:cc:dd:01",
        "outside": b"10.0.0.5\0192.168.1.1\0255.255.255.0\001:00:5e:00:00:01",
        "no-address": b"0.0.0.0\0192.168.1.1\0255.255.255.255\0ff",
        "empty-bridge": b"192.168.1.50\0\0\0",
        "odd": b"abc\0192.168.1\0" + b"0x7f.1\0zz:zz",
    },
}

SEEDS["state"] = {
    "good": state([(7, b"br-lan"), (9, b"wlan\xff\"1")], [(7, IP, MAC, 1), (9, bytes([192, 168, 1, 51]), MAC, 2)],
                  [(2, 1, 1, 3), (1, 0, 0, 0)]),
    "empty": b"",
    "header-only": state(),
    "version-2": state(version=2),
    "kind-0": state([], [(7, IP, MAC, 0)]),
    "mode-3": state([], [], [(3, 1, 0, 0)]),
    "full-tc": state([], [], [(1, 1, 0, 0)] * 17),
}

for target, seeds in SEEDS.items():
    d = HERE / "corpus" / target
    d.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (d / f"seed-{name}").write_bytes(data)
