"""Sends a datagram from this process straight to each of a daemon's netlink
sockets of one protocol, as any root process on the gateway could; prints
the port id it was sent from. Run it in the daemon's network namespace.

    forge.py PID PROTOCOL HEX   (PROTOCOL 0: routing socket, 16: generic netlink)
"""
import socket
import sys

from rig import netlink_rows


def main():
    pid, protocol, data = int(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    ports = [int(row[2]) for row in netlink_rows(pid, protocol) or []]
    if not ports:
        raise SystemExit(f"no netlink socket of protocol {protocol} in {pid}")
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, protocol)
    s.bind((0, 0))
    for port in ports:
        s.sendto(data, (port, 0))
    print(s.getsockname()[0])


main()
