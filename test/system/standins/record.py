"""Stand-ins for the programs the daemon runs: each call is recorded as one
JSON line in RESULTS/events.jsonl, in the order the calls were made.

  init   /etc/init.d/evrelayd (records, restarts nothing)
  mesh   the mesh helper script
  ubus   the ubus client: checks and delivers "call keeperd notify JSON";
         hands "call service set|delete JSON" and "send TYPE JSON" to the
         stand-in procd (procd.py). With EVR_UBUS set (the rig's recording
         shim) it execs that real client for every other call, as the
         daemon started it: the real bus delivers.
  brctl  "brctl showmacs br-lan" from the kernel's forwarding table
"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import time


def open_fds():
    """The inherited descriptors, each with what it is: only 0, 1 and 2 may
    reach a child."""
    found = {}
    for fd in sorted(os.listdir("/proc/self/fd"), key=int):
        try:
            found[fd] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass  # the listing's own, closed by now
    return found


def ignored_signals():
    """SigIgn of the stand-in as the daemon started it (its wrapper's), before
    Python ignores SIGPIPE itself."""
    return int(os.environ.get("EVR_SIGIGN", "0"), 16)


def record(results, entry):
    with open(os.path.join(results, "events.jsonl"), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps(entry) + "\n")


def procd_request(request):
    """One request to the stand-in procd; False when there is none."""
    import socket
    path = os.environ.get("PROCD_SOCKET", "/opt/procd.sock")
    if not os.path.exists(path):
        return False
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall((json.dumps(request) + "\n").encode())
        reply = json.loads(s.makefile().readline())
    if reply is None:
        return False
    print(json.dumps(reply))
    return True


def ubus_procd(args):
    try:
        data = json.loads(args[-1])
    except ValueError:
        print("Failed to parse message data", file=sys.stderr)
        return 2
    if args[0] == "send":
        request = {"call": "event", "type": args[1], "data": data}
    else:
        request = {"call": args[2], "data": data}
    if not procd_request(request):
        print("Command failed: Not found", file=sys.stderr)
        return 4
    return 0


def exec_client(client, args):
    """Becomes the real client, with the signals and environment the daemon
    gave the shim: Python's own ignored signals back at their default."""
    for sig in (signal.SIGPIPE, signal.SIGXFSZ):
        if not ignored_signals() & (1 << (sig - 1)):
            signal.signal(sig, signal.SIG_DFL)
    env = {k: v for k, v in os.environ.items() if k not in ("EVR_SIGIGN", "EVR_UBUS")}
    os.execve(client, ["ubus", *args], env)


def ubus(args):
    if (len(args) == 4 and args[:2] == ["call", "service"] and args[2] in ("set", "delete")) or \
            (len(args) == 3 and args[0] == "send"):
        # procd is not on the rig's bus: its stand-in takes its requests.
        return ubus_procd(args)
    if os.environ.get("EVR_UBUS"):
        exec_client(os.environ["EVR_UBUS"], args)
    if len(args) != 4 or args[:3] != ["call", "keeperd", "notify"]:
        print("Command failed: Invalid argument", file=sys.stderr)
        return 2
    try:
        # Strict: JSON text is UTF-8, and bytes that are not are refused.
        message = json.loads(os.fsencode(args[3]).decode("utf-8"))
    except ValueError:
        print("Failed to parse message data", file=sys.stderr)
        return 2
    sock = os.environ.get("KEEPERD_SOCKET", "/opt/keeperd.sock")
    if os.path.exists(sock):
        import socket
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.sendto(json.dumps(message).encode(), sock)
    print("{}")  # what ubus prints for an empty reply; must not reach the daemon's output
    return 0


def brctl(args):
    if args[:1] != ["showmacs"] or len(args) != 2:
        print("usage: brctl showmacs <bridge>", file=sys.stderr)
        return 1
    # Port names may hold any bytes, and bridge -j writes them as they are
    # (control characters too): they are listed as the kernel has them.
    out = subprocess.run(["bridge", "-j", "-s", "fdb", "show", "br", args[1]],
                         capture_output=True, text=True, errors="surrogateescape")
    sys.stdout.reconfigure(errors="surrogateescape")
    if out.returncode != 0:
        print(f"read of forwarding database failed: {args[1]}", file=sys.stderr)
        return 1
    print("port name\tmac addr\t\tis local?\tageing timer")
    for e in json.loads(out.stdout or "[]", strict=False):
        if e.get("master") != args[1]:
            continue  # a port's own hardware list, not the bridge's table
        local = "yes" if e.get("state") == "permanent" else "no"
        ageing = e.get("updated", 0) / 100 if local == "no" else 0
        print(f"{e.get('ifname', '?')}\t{e['mac'].lower()}\t{local}\t\t{ageing:6.2f}")
    return 0


def main():
    results, name, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    record(results, {"prog": name, "args": args, "time": time.time(),
                     "pid": os.getpid(), "ppid": os.getppid(), "fds": open_fds(),
                     "sigign": ignored_signals(), "path": os.environ.get("PATH")})
    if name == "ubus":
        return ubus(args)
    if name == "brctl":
        return brctl(args)
    return 0


sys.exit(main())
