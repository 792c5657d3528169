"""A stand-in procd for init scripts of procd services, as far as they
need it: it keeps the services that the procd helpers describe ("ubus call
service set" and "ubus call service delete", which the ubus stand-in hands
over here), runs and respawns their instances, and on an event ("ubus send
TYPE JSON", as netifd's interface events reach procd) runs the actions of
the matching triggers after their delay.

Every step is recorded as one JSON line in RESULTS/procd.jsonl: "set",
"delete", "start" (with the instance's pid), "exit", "event", "trigger".
An instance with the "stderr" parameter writes its error output to
RESULTS/NAME.stderr (procd would log it); all other output is dropped.

Usage: procd.py SOCKET RESULTS
"""
import fnmatch
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

STOP_GRACE = 5.0  # seconds between SIGTERM and SIGKILL, as procd waits


class Instance:
    def __init__(self, service, name, params):
        self.service, self.name, self.params = service, name, params
        self.proc = None
        self.started = 0.0
        self.due = time.monotonic()  # start at once
        self.fails = 0

    def respawn(self):
        """(threshold, timeout, retry) in seconds, or None without respawn."""
        if "respawn" not in self.params:
            return None
        values = [int(v) for v in self.params["respawn"]] + [3600, 5, 5][len(self.params["respawn"]):]
        return tuple(values[:3])


class Procd:
    def __init__(self, results):
        self.results = results
        self.services = {}  # name -> {"instances": {name: Instance}, "triggers": [...]}
        self.pending = {}  # (service, index) -> (due, argv)
        self.scripts = []  # trigger actions still running

    def record(self, what, **entry):
        entry.update(what=what, time=time.time(), mono=time.monotonic())
        with open(os.path.join(self.results, "procd.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    # -- instances --
    def start(self, inst):
        stderr = subprocess.DEVNULL
        if inst.params.get("stderr", ["0"])[0] in ("1", "true"):
            stderr = open(os.path.join(self.results, f"{inst.service}.stderr"), "ab")
        inst.proc = subprocess.Popen(inst.params["command"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=stderr)
        inst.started, inst.due = time.monotonic(), None
        self.record("start", service=inst.service, instance=inst.name, pid=inst.proc.pid)

    def exited(self, inst, status):
        self.record("exit", service=inst.service, instance=inst.name, pid=inst.proc.pid, status=status)
        ran = time.monotonic() - inst.started
        inst.proc = None
        respawn = inst.respawn()
        if respawn is None:
            return
        threshold, timeout, retry = respawn
        inst.fails = inst.fails + 1 if ran < threshold else 0
        if retry and inst.fails > retry:
            self.record("crash-loop", service=inst.service, instance=inst.name)
            return
        inst.due = time.monotonic() + timeout

    def stop(self, inst):
        inst.due = None
        if inst.proc is None:
            return
        proc = inst.proc
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
        self.record("exit", service=inst.service, instance=inst.name, pid=proc.pid, status=status, stopped=True)
        inst.proc = None

    def tick(self):
        now = time.monotonic()
        for svc in self.services.values():
            for inst in svc["instances"].values():
                if inst.proc is not None and inst.proc.poll() is not None:
                    self.exited(inst, inst.proc.returncode)
                if inst.proc is None and inst.due is not None and now >= inst.due:
                    self.start(inst)
        for key, (due, argv) in list(self.pending.items()):
            if now >= due:
                del self.pending[key]
                self.record("trigger", argv=argv)
                self.scripts.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL))
        self.scripts = [p for p in self.scripts if p.poll() is None]

    # -- requests --
    def set(self, desc):
        name = desc["name"]
        old = self.services.get(name, {"instances": {}})
        instances = {}
        for iname, params in desc.get("instances", {}).items():
            kept = old["instances"].pop(iname, None)
            if kept is not None and kept.params == params:
                instances[iname] = kept
                continue
            if kept is not None:
                self.stop(kept)
            instances[iname] = Instance(name, iname, params)
        for gone in old["instances"].values():
            self.stop(gone)
        self.services[name] = {"instances": instances, "triggers": desc.get("triggers", [])}
        return {}

    def delete(self, desc):
        svc = self.services.pop(desc["name"], None)
        if svc is None:
            return None
        for inst in svc["instances"].values():
            self.stop(inst)
        return {}

    def event(self, kind, data):
        for name, svc in self.services.items():
            for i, (pattern, rule, delay) in enumerate(svc["triggers"]):
                argv = matching_action(rule, data) if fnmatch.fnmatch(kind, pattern) else None
                if argv:
                    # A trigger that fires again within its delay runs once.
                    self.pending[(name, i)] = (time.monotonic() + int(delay) / 1000, argv)
        return {}

    def handle(self, request):
        self.record(request["call"], request=request)
        if request["call"] == "set":
            return self.set(request["data"])
        if request["call"] == "delete":
            return self.delete(request["data"])
        if request["call"] == "event":
            return self.event(request["type"], request["data"])
        return None


def matching_action(rule, data):
    """The run_script argument vector of an ["if", ["eq", KEY, VALUE], ACTION] rule whose test holds."""
    if rule[0] != "if" or rule[1][0] != "eq":
        return None
    _, key, value = rule[1]
    if str(data.get(key)) != value or rule[2][0] != "run_script":
        return None
    return rule[2][1:]


def serve(conn, procd):
    with conn:
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        reply = procd.handle(json.loads(data))
        conn.sendall((json.dumps(reply) + "\n").encode())


def main():
    path, results = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    procd = Procd(results)
    while True:
        ready, _, _ = select.select([listener], [], [], 0.05)
        if ready:
            serve(listener.accept()[0], procd)
        procd.tick()


if __name__ == "__main__":
    main()
