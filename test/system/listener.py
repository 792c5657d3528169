#!/usr/bin/python3
"""Two plain listeners of the neighbour group, for the burst test: one asks
a 32 KiB receive buffer as libnl's nl_connect does, one keeps the system's
default. They read nothing until a line comes on standard input, then print
for each: its receive buffer, how many RTM_NEWNEIGH it kept, and whether it
overran.

    listener.py        (in the network namespace to listen in)
"""
import socket
import sys

from busylan import datagrams, neigh_messages
from nlmsgs import RTM_NEWNEIGH, RTMGRP_NEIGH


def main():
    socks = []
    for size in (32768, None):
        s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
        if size:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
        s.bind((0, RTMGRP_NEIGH))
        socks.append(s)
    print("ready", flush=True)
    sys.stdin.readline()
    names = {}
    for s in socks:
        s.setblocking(False)
        kept, overrun = 0, False
        for data in datagrams(s, 1 << 16):
            if data is None:
                overrun = True
            else:
                kept += sum(m["type"] == RTM_NEWNEIGH for m in neigh_messages(data, names))
        print(s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF), kept, overrun, flush=True)


if __name__ == "__main__":
    main()
