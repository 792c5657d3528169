"""A stand-in keeperd: receives the notifications that the ubus stand-in
(record.py) delivers to the unix datagram socket KEEPERD_SOCKET (default
/opt/keeperd.sock) and prints each one as keeperd gets it, one line each:

    keeperd: notify {"notify_id": 94, "type": false, ...}

Usage: keeperd.py [SOCKET [READY]]   (READY: a file created once bound)
"""
import json
import os
import socket
import sys


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("KEEPERD_SOCKET", "/opt/keeperd.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(path):
        os.unlink(path)  # left by an earlier run
    sock.bind(path)
    if len(sys.argv) > 2:
        open(sys.argv[2], "w").close()
    while True:
        data = sock.recv(65536)
        try:
            text = json.dumps(json.loads(data))
        except ValueError:
            text = "(not JSON) " + data.decode("utf-8", "replace")
        print("keeperd: notify " + text, flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
