"""Sends a datagram from this process straight to each of a daemon's netlink
sockets of one protocol, as any root process on the gateway could; prints
the port id it was sent from. Run it in the daemon's network namespace.

    forge.py PID PROTOCOL HEX   (PROTOCOL 0: routing socket, 16: generic netlink)
"""
import os
import socket
import sys


def ports_of(pid, protocol):
    """The port ids of pid's netlink sockets of that protocol (/proc/PID/net/netlink)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        link = os.readlink(f"/proc/{pid}/fd/{fd}")
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    with open(f"/proc/{pid}/net/netlink") as f:
        next(f)
        rows = [line.split() for line in f]  # sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
    ports = [int(c[2]) for c in rows if int(c[1]) == protocol and int(c[9]) in inodes]
    if not ports:
        raise SystemExit(f"no netlink socket of protocol {protocol} in {pid}")
    return ports


def main():
    pid, protocol, data = int(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, protocol)
    s.bind((0, 0))
    for port in ports_of(pid, protocol):
        s.sendto(data, (port, 0))
    print(s.getsockname()[0])


main()
