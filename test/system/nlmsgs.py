"""Netlink messages as bytes, for forged messages in the system tests and the
fuzz targets' seeds: a TC message of the PPA driver, neighbour messages, and
route messages with a multipath attribute."""
import struct

RTM_NEWROUTE, RTM_NEWNEIGH, RTM_DELNEIGH = 24, 28, 29
RTMGRP_NEIGH = 4


def nlmsg(mtype, payload, flags=0, seq=0, pid=0):
    return struct.pack("=IHHII", 16 + len(payload), mtype, flags, seq, pid) + payload + b"\0" * (-len(payload) % 4)


def attr(atype, data):
    return struct.pack("=HH", 4 + len(data), atype) + data + b"\0" * (-len(data) % 4)


def tc(mode, action, bond, line, types=(1, 2, 3, 4), lens=(8, 8, 8, 8), family=0x1a, pid=0):
    """A TC message: generic header, then four attributes at fixed places."""
    body = b"".join(struct.pack("=HHI", n, t, v) for n, t, v in zip(lens, types, (mode, action, bond, line)))
    return nlmsg(family, bytes([1, 1, 0, 0]) + body, pid=pid)


def neigh(mtype, family, ifindex, dst=None, lladdr=None, state=0x80, pid=0):
    body = struct.pack("=BBHiHBB", family, 0, 0, ifindex, state, 0, 1)
    if dst is not None:
        body += attr(1, dst)
    if lladdr is not None:
        body += attr(2, lladdr)
    return nlmsg(mtype, body, pid=pid)


def multipath_route(rtnh_len):
    """An IPv4 route to 10.0.0.0/24 whose RTA_MULTIPATH holds one nexthop
    claiming rtnh_len bytes (libnl 3.7 loops for ever on 0, reads past on 9)."""
    rtm = struct.pack("=BBBBBBBBI", 2, 24, 0, 0, 254, 3, 0, 1, 0)
    nexthop = struct.pack("=HBBi", rtnh_len, 0, 0, 1) + b"\0" * 8
    return nlmsg(RTM_NEWROUTE, rtm + attr(1, bytes([10, 0, 0, 0])) + attr(9, nexthop))
