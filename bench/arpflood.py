#!/usr/bin/python3
"""A noisy LAN host: ARP requests for the gateway from random MACs and random
addresses of the gateway's /24 but those of real stations, at a given rate,
for a given time.

    arpflood.py IFACE GATEWAY_IP RATE SECONDS [SPARED_IP...]   (as root, in the host's namespace)
"""
import random
import socket
import struct
import sys
import time


def request(mac, ip, gateway):
    """A broadcast ARP request from mac/ip for gateway."""
    eth = b"\xff" * 6 + mac + struct.pack("!H", 0x0806)
    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac + ip + b"\x00" * 6 + gateway
    return eth + arp


def main():
    iface, gateway, rate, seconds = sys.argv[1], socket.inet_aton(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    spared = {socket.inet_aton(ip)[3] for ip in sys.argv[5:]} | {gateway[3]}
    hosts = [h for h in range(1, 255) if h not in spared]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    net = gateway[:3]
    start = time.monotonic()
    sent = 0
    while time.monotonic() - start < seconds:
        # A locally administered unicast MAC, an address of the /24.
        mac = bytes([random.randrange(256) & 0xFC | 0x02] + [random.randrange(256) for _ in range(5)])
        ip = net + bytes([random.choice(hosts)])
        s.send(request(mac, ip, gateway))
        sent += 1
        pause = start + sent / rate - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    print(sent, flush=True)


if __name__ == "__main__":
    main()
