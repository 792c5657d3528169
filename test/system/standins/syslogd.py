"""A syslog listener: records each datagram at the socket with its priority and facility,
and the time of day it came (for a test that times a line without polling for it)."""
import json
import os
import re
import socket
import sys
import time

path, out, ready = sys.argv[1:4]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
os.chmod(path, 0o666)
open(ready, "w").close()
head = re.compile(rb"^<(\d+)>")
with open(out, "ab", buffering=0) as log:
    while True:
        data = sock.recv(65536)
        at = time.time()
        m = head.match(data)
        pri = int(m.group(1)) if m else -1
        # glibc: "<PRI>Mmm dd hh:mm:ss IDENT: MSG" (the ident may be empty)
        body = data[m.end():] if m else data
        rest = body[16:] if len(body) > 16 else b""
        ident, sep, msg = rest.partition(b": ")
        if not sep:
            ident, msg = b"", rest
        rec = {
            "priority": pri & 7 if pri >= 0 else None,
            "facility": pri >> 3 if pri >= 0 else None,
            "ident": ident.decode("utf-8", "replace"),
            "msg": msg.decode("utf-8", "replace"),
            "raw": data.decode("utf-8", "replace"),
            "at": at,
        }
        log.write((json.dumps(rec) + "\n").encode())
