"""Sends a datagram from this process straight to one of a daemon's netlink
sockets, as any root process on the gateway could; prints the port id it was
sent from. Run it in the daemon's network namespace.

    forge.py PID PROTOCOL HEX   (PROTOCOL 0: routing socket, 16: generic netlink)
"""
import os
import socket
import sys


def port_of(pid, protocol):
    """The port id of pid's netlink socket of that protocol (/proc/PID/net/netlink)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        link = os.readlink(f"/proc/{pid}/fd/{fd}")
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    with open(f"/proc/{pid}/net/netlink") as f:
        next(f)
        for line in f:
            cols = line.split()  # sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
            if int(cols[1]) == protocol and int(cols[9]) in inodes:
                return int(cols[2])
    raise SystemExit(f"no netlink socket of protocol {protocol} in {pid}")


def main():
    pid, protocol, data = int(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    port = port_of(pid, protocol)
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, protocol)
    s.bind((0, 0))
    s.sendto(data, (port, 0))
    print(s.getsockname()[0])


main()
