"""The network-namespace rig: runs the real daemon against the real kernel.

Each Rig owns a private mount and network namespace, laid by lay-root.sh:
a fresh sysfs, the stand-ins at the daemon's paths, a syslog listener at
/dev/log, and the real bus: ubusd with its socket in the rig's own /run,
the tests' keeperd registered on it, and the real ubus client first on the
daemon's PATH. Nothing on the host changes, and close() ends every process
that runs in the rig's mount namespace, so a failed test leaves nothing
running.

    with Rig(tmp_path) as rig:
        rig.sh("ip link add br-lan type bridge && ip link set br-lan up")
        d = rig.start_daemon(debug=True)
        rig.wait_for(lambda: d.lines(text="START_FUNCTION"))
        rig.received()          # what keeperd received, in order
        rig.events("brctl")     # calls recorded by the stand-ins
        rig.syslog()            # datagrams received at /dev/log

rig.use_shim() puts a recording shim in front of the real client, for the
tests that must see the child itself (its arguments, descriptors, ignored
signals, parent): its calls are then among rig.events("ubus") too. The bus
can be taken away and brought back (stop_keeperd, start_keeperd with a slow
answer, a status or no object; kill_ubusd, start_ubusd; stop_ubusd,
cont_ubusd). Rig(path, bus="standin") lays the old stand-in client instead,
which delivers to no bus and whose calls are what keeperd received.

With EVR_SANITIZED set (the ASan/UBSan daemons), every daemon writes its
sanitizer reports into the test's directory, and close() fails the test when
there is one.

Stations live in network namespaces of their own (rig.station("sta1")),
sharing the rig's mount namespace.
"""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
LAY_ROOT = HERE / "lay-root.sh"
PYTHON = "/usr/bin/python3"
STANDIN_PATH = "/opt/evr-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# One console line: colour, "<time> [LABEL] ", message, reset escape. The
# reset is written last, so a line still being written is not matched.
CONSOLE_LINE = re.compile(
    r"(\x1b\[[0-9;]*m)<([^>]*)> \[([A-Z]+)\] evrelayd\{([^,]*), (\d+)\}:(.*?)\x1b\[0m", re.S)


# What ctest names in the environment, and where a build tree has it: a
# test started by hand from the build directory finds the built daemons.
BUILT = {"EVRELAYD_BIN": "evrelayd", "EVRELAYD_DEBUG_BIN": "test/evrelayd-debug",
         "EVR_FAIL_SOCKET_ALLOC_LIB": "test/libfail_socket_alloc.so", "EVR_UBUS_DIR": "ubus"}
# Where ubusd listens and the client connects, built into both.
UBUS_SOCKET = "/var/run/ubus/ubus.sock"
# A unix socket's flag in /proc/net/unix once it listens (__SO_ACCEPTCON).
ACCEPTING = 0x10000
# The daemon's state file, built in, in the rig's own /var/run; its header:
# magic, version, then the counts of interface names, stations and TC
# changes, and the checksum.
STATE_FILE = "/var/run/evrelayd.state"
STATE_HEADER = struct.Struct("=IHHIII")


def built(var):
    """The file that var names, else the build tree's in the working directory."""
    path = os.environ.get(var) or (BUILT[var] if Path(BUILT[var]).exists() else None)
    if not path:
        raise RuntimeError(f"{var} is not set and {BUILT[var]} is not here: run through ctest, or from the build tree")
    return os.path.abspath(path)


def daemon_binary(debug=False):
    return built("EVRELAYD_DEBUG_BIN" if debug else "EVRELAYD_BIN")


SANITIZED = bool(os.environ.get("EVR_SANITIZED"))


def wait_for(pred, timeout=10.0, interval=0.05):
    """Polls pred until it gives a true value, which is returned."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() > end:
            return value
        time.sleep(interval)


def settle(measure, quiet=2.0, timeout=60.0, interval=0.5):
    """Waits until measure() has kept its value for `quiet` seconds; returns
    whether it did within timeout."""
    end = time.monotonic() + timeout
    last, since = measure(), time.monotonic()
    while time.monotonic() < end:
        time.sleep(interval)
        value = measure()
        if value != last:
            last, since = value, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return True
    return False


def wchan(pid):
    """The kernel function the process sleeps in ("0" while it runs), "" once gone."""
    try:
        return Path(f"/proc/{pid}/wchan").read_text()
    except OSError:
        return ""


def in_loop(pid):
    """True once the daemon PID waits in its select loop. The kernel function
    it sleeps in tells that, whatever system call the C library made of
    select (pselect6 for glibc, select for musl); a wait in poll, waitpid
    or sleep shows another one."""
    return wchan(pid) == "do_select"


def _ns_inode(pid, kind):
    try:
        return os.stat(f"/proc/{pid}/ns/{kind}").st_ino
    except OSError:
        return None


def _fd_links(pid):
    """What the descriptors of the process point to; a descriptor closed
    while they are listed (a starting daemon opens and closes many) is
    passed over. Raises OSError when the process is gone."""
    links = set()
    for p in Path(f"/proc/{pid}/fd").iterdir():
        try:
            links.add(str(p.readlink()))
        except FileNotFoundError:
            pass
    return links


def _own_rows(pid, table, inode_at):
    """The rows of /proc/PID/net/TABLE of that process's own sockets (the
    inode in column inode_at); None when the process is gone."""
    try:
        links = _fd_links(pid)
        rows = [line.split() for line in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]]
    except OSError:
        return None
    return [r for r in rows if len(r) > inode_at and f"socket:[{r[inode_at]}]" in links]


def netlink_rows(pid, proto=0):
    """The rows of /proc/PID/net/netlink of that process's sockets of that
    protocol (0 routing, 16 generic): sk Eth Pid Groups Rmem Wmem Dump Locks
    Drops Inode; None when the process is gone."""
    rows = _own_rows(pid, "netlink", 9)
    return None if rows is None else [r for r in rows if r[1] == str(proto)]


def ss_rcvbuf(ss_text, row):
    """sk_rcvbuf of the socket of a /proc/net/netlink row, from the text of
    `ss -f netlink -m -n` (skmem rb)."""
    proto, portid = int(row[1]), int(row[2])
    # libnl's port ids have the top bit set; ss prints them signed.
    signed = portid - (1 << 32) if portid >= 1 << 31 else portid
    line = next(x for x in ss_text.splitlines() if f" {proto}:{signed} " in x)
    skmem = line[line.index("skmem:(") + len("skmem:("):line.rindex(")")]
    return int(next(f for f in skmem.split(",") if f.startswith("rb"))[2:])


def listening(pid, path):
    """Whether the process listens on the unix socket at path (/proc/net/unix:
    Num RefCount Protocol Flags Type St Inode Path)."""
    return any(r[7:] == [path] and int(r[3], 16) & ACCEPTING for r in _own_rows(pid, "unix", 6) or [])


def netlink_row(pid, proto=0):
    """The first of netlink_rows(pid, proto), or None."""
    return next(iter(netlink_rows(pid, proto) or []), None)


def joined(pid):
    """Whether the process's routing socket has joined a group."""
    row = netlink_row(pid)
    return row is not None and int(row[3], 16) != 0


def split_finished(data):
    """(data up to its last line feed, the rest): the rest is a line that
    its writer may not have ended yet."""
    end = data.rfind(b"\n") + 1
    return data[:end], data[end:]


def finished_lines(path):
    """The lines of a file that another process appends to, each once its
    line feed is written: a write is not atomic for a reader (one that
    spans a page may be seen half done). No lines before the file exists."""
    try:
        data = Path(path).read_bytes()
    except FileNotFoundError:
        return []
    return [line.decode("utf-8", "replace") for line in split_finished(data)[0].split(b"\n")[:-1]]


def json_lines(path):
    """The records of a JSON-lines file that another process appends to."""
    return [json.loads(line) for line in finished_lines(path) if line]


def call_message(event):
    """The JSON that a recorded "ubus call keeperd notify JSON" handed the bus,
    parsed strictly (its bytes must be valid UTF-8)."""
    assert event["prog"] == "ubus" and len(event["args"]) == 4, event
    assert event["args"][:3] == ["call", "keeperd", "notify"]
    return json.loads(os.fsencode(event["args"][3]).decode("utf-8"))


def _waiting(pid):
    """Where pid and its descendants wait (command line and kernel wait channel)."""
    out = []
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            cmd = Path(f"/proc/{p}/cmdline").read_bytes().replace(b"\0", b" ").decode()
            out.append(f"{p} {Path(f'/proc/{p}/wchan').read_text()} {cmd}")
            todo += [int(c) for c in Path(f"/proc/{p}/task/{p}/children").read_text().split()]
        except OSError:
            pass
    return "\n" + "\n".join(out)


def proc_status(pid):
    """/proc/PID/status as a dict of texts."""
    text = Path(f"/proc/{pid}/status").read_text()
    return dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)


class Line:
    """One console line of the daemon."""

    def __init__(self, m):
        self.colour, self.time, self.level, self.func = m.group(1), m.group(2), m.group(3), m.group(4)
        self.line, self.text = int(m.group(5)), m.group(6)

    def __repr__(self):
        return f"[{self.level}] {self.func}:{self.line}: {self.text!r}"


class Daemon:
    def __init__(self, proc, out_path):
        self.proc, self.out_path = proc, out_path

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        """Standard output so far; empty when it went elsewhere than the file."""
        if not self.out_path.exists():
            return ""
        return self.out_path.read_bytes().decode("utf-8", "replace")

    def lines(self, text=None, level=None, func=None):
        found = [Line(m) for m in CONSOLE_LINE.finditer(self.output())]
        return [x for x in found
                if (text is None or text in x.text) and (level is None or x.level == level)
                and (func is None or x.func == func)]

    def wait(self, timeout=10):
        return self.proc.wait(timeout)

    def signal(self, sig):
        os.kill(self.proc.pid, sig)
        # A stop takes effect when the daemon next leaves the kernel: what
        # a test does after it must find the daemon stopped.
        if sig == signal.SIGSTOP and not wait_for(lambda: self.status()["State"][0] == "T", 10):
            raise RuntimeError("the daemon did not stop")

    def status(self):
        return proc_status(self.proc.pid)


class Station:
    """A host in its own network namespace behind one of the rig's links."""

    def __init__(self, rig, name):
        self.rig, self.name = rig, name
        self.proc = subprocess.Popen(
            ["nsenter", "-t", str(rig.holder), "-m", "--", "unshare", "-n", "sleep", "infinity"],
            stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid
        # It starts in our own network namespace, then unshare gives it its own.
        wait_for(lambda: _ns_inode(self.pid, "net") not in (None, rig.netns, _ns_inode(os.getpid(), "net")))

    def sh(self, cmd, check=True):
        return self.rig._run(["nsenter", "-t", str(self.pid), "-n", "-m", "--", "bash", "-c", cmd], check)

    def popen(self, argv, **kw):
        """Starts argv in the station's namespace, in the background."""
        return subprocess.Popen(["nsenter", "-t", str(self.pid), "-n", "-m", "--", *argv],
                                stdin=subprocess.DEVNULL, **kw)


class Rig:
    def __init__(self, tmp_path, bus="real"):
        """bus: "real" (ubusd, keeperd and the real client) or "standin" (the
        old stand-in client, which only records)."""
        if bus not in ("real", "standin"):
            raise ValueError(f"bus is real or standin, not {bus!r}")
        self.dir = Path(tmp_path)
        self.results = self.dir / "results"
        # A directory used before (a second bench run) must not lend its
        # holder.pid or its records to this rig.
        shutil.rmtree(self.results, ignore_errors=True)
        self.results.mkdir(parents=True)
        self.daemons = []
        self.procs = []
        self.bus = bus
        self.ubusd = self.keeperd = None
        self.keeperd_registered = False
        self.keeperd_ready = self.results / "keeperd.ready"
        self.starts = {}  # runs of ubusd and keeperd so far, each with files of its own
        lay_env = dict(os.environ)
        if bus == "real":
            ubus_dir = Path(built("EVR_UBUS_DIR"))
            self.ubus_client, self.ubusd_bin = ubus_dir / "prefix/bin/ubus", ubus_dir / "prefix/sbin/ubusd"
            self.keeperd_bin = ubus_dir / "keeperd"
            lay_env["EVR_UBUS_CLIENT"] = str(self.ubus_client)
        self.holder_proc = subprocess.Popen(
            ["unshare", "--mount", "--net", "--propagation", "private", "--fork", "--",
             "bash", str(LAY_ROOT), str(self.results), "--hold"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.dir / "lay-root.err", "wb"), env=lay_env)
        pidfile = self.results / "holder.pid"
        # Generous: on a machine busy with namespaces a new one may take long.
        if not wait_for(pidfile.exists, 120):
            where = _waiting(self.holder_proc.pid)
            self.close()
            raise RuntimeError("rig did not come up: " + (self.dir / "lay-root.err").read_text() + where)
        self.holder = int(pidfile.read_text())
        # Held open until close(): a namespace's inode number is reused once it
        # is gone, and close() must never take a newer rig's for its own.
        self.mntns_fd = os.open(f"/proc/{self.holder}/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
        self.mntns = os.fstat(self.mntns_fd).st_ino
        self.netns = _ns_inode(self.holder, "net")
        try:
            self.sh("ip link set lo up")
            if bus == "real":
                self.start_ubusd()
                self.start_keeperd()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _run(self, argv, check):
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"{argv[-1]!r} failed ({r.returncode}): {r.stderr.strip()}")
        return r

    def sh(self, cmd, check=True):
        """Runs a bash command in the rig's namespaces."""
        return self._run(["nsenter", "-t", str(self.holder), "-m", "-n", "--",
                          "env", f"PATH={STANDIN_PATH}", "bash", "-c", cmd], check)

    def station(self, name):
        return Station(self, name)

    def sanitizer_env(self, prefix):
        if not SANITIZED:
            return {}
        log = f"log_path={self.dir}/sanitizer"
        # The leak check at exit hangs without a free descriptor (prlimit --nofile).
        leaks = 0 if any(a.startswith("--nofile") for a in prefix) else 1
        # verify_asan_link_order: the allocation-failure interposer is preloaded.
        return {"ASAN_OPTIONS": f"{log}:verify_asan_link_order=0:detect_leaks={leaks}",
                "UBSAN_OPTIONS": f"{log}:print_stacktrace=1:halt_on_error=1"}

    def start_daemon(self, debug=False, binary=None, prefix=(), env=None, name="daemon", stdout=None, bare=False,
                     cwd=None):
        """Starts the daemon as a user's init would: clean environment, no
        arguments, standard output to a file (or to stdout, a descriptor).
        prefix wraps the command (prlimit ...). bare: no environment at all,
        not even PATH (the sanitizers' options stay); cwd: the folder it is
        started in."""
        binary = binary or daemon_binary(debug)
        proc = self.spawn([*prefix, binary], {**self.sanitizer_env(prefix), **(env or {})}, name, stdout,
                          path=None if bare else STANDIN_PATH, cwd=cwd)
        d = Daemon(proc, self.dir / f"{name}.out")
        self.daemons.append(d)
        return d

    def start_joined(self, **kw):
        """start_daemon(**kw), once its routing socket has joined a group."""
        d = self.start_daemon(**kw)
        if not wait_for(lambda: joined(d.pid), 10):
            err = (self.dir / f"{kw.get('name', 'daemon')}.err").read_text()
            raise RuntimeError("the daemon joined no routing group: " + d.output()[-2000:] + err[-2000:])
        return d

    def spawn(self, argv, env=None, name="proc", stdout=None, path=STANDIN_PATH, cwd=None):
        """Starts argv in the rig's namespaces with a clean environment (PATH,
        unless None, and env), in folder cwd if given; standard output
        (unless given, a descriptor) and error go to NAME.out and NAME.err."""
        environment = {**({"PATH": path} if path is not None else {}), **(env or {})}
        full = ["nsenter", "-t", str(self.holder), "-m", "-n", "--", "env", "-i",
                *(["--chdir", str(cwd)] if cwd is not None else []),
                *[f"{k}={v}" for k, v in environment.items()], *argv]
        out = open(self.dir / f"{name}.out", "wb") if stdout is None else stdout
        proc = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=open(self.dir / f"{name}.err", "wb"))
        self.procs.append(proc)
        return proc

    def batch(self, commands, tool="ip"):
        """Runs ip (or bridge) commands in the rig as one batch, from a file:
        thousands of them are too long for one argument."""
        path = self.dir / f"{tool}.batch"
        path.write_text("".join(c + "\n" for c in commands))
        self.sh(f"{tool} -batch {path}")

    def events(self, prog=None):
        """Calls recorded by the stand-ins (and the shim), in order."""
        found = json_lines(self.results / "events.jsonl")
        return [e for e in found if prog is None or e["prog"] == prog]

    def received(self, since=0.0):
        """What keeperd received from time `since` on, in order: its records
        {"time", "pid", "msg"}. With the stand-in bus, the stand-in client's
        calls, timed at their start."""
        if self.bus == "standin":
            found = [{"time": e["time"], "pid": e["pid"], "msg": call_message(e)} for e in self.events("ubus")]
        else:
            found = json_lines(self.results / "keeperd.jsonl")
        return [r for r in found if r["time"] >= since]

    # ---- the bus ----

    def _start(self, what, argv):
        """Starts ubusd or keeperd, its output in WHAT-N.out and .err for its Nth run."""
        self.starts[what] = self.starts.get(what, 0) + 1
        return self.spawn([str(a) for a in argv], name=f"{what}-{self.starts[what]}")

    def _came_up(self, proc, what, ready):
        # Generous: a loaded machine may be slow to start anything.
        if not wait_for(lambda: proc.poll() is not None or ready(), 60) or proc.poll() is not None:
            err = (self.dir / f"{what}-{self.starts[what]}.err").read_text()
            raise RuntimeError(f"{what} did not come up (exit {proc.poll()}): {err[-2000:]}")

    def use_shim(self):
        """From now on the daemon's ubus is the recording shim in front of the
        real client: each call is among events("ubus") as well."""
        if self.bus != "real":
            raise RuntimeError("the shim stands in front of the real client: Rig(..., bus=\"real\")")
        self.sh("ln -sfn /opt/evr-shim/ubus /opt/evr-bin/ubus")

    def put_on_fixed_path(self, *names):
        """Links in /usr/sbin to the rig's programs NAMES (/opt/evr-bin: the
        stand-ins, the client or its shim), for a daemon started without
        PATH; seen only in the rig's mount namespace, through an overlay."""
        self.sh("mkdir -p /opt/evr-sbin/upper /opt/evr-sbin/work && mount -t overlay evr-sbin "
                "-o lowerdir=/usr/sbin,upperdir=/opt/evr-sbin/upper,workdir=/opt/evr-sbin/work /usr/sbin && "
                + " && ".join(f"ln -s /opt/evr-bin/{n} /usr/sbin/{n}" for n in names))

    def start_ubusd(self):
        """Starts ubusd and returns once it listens at the bus's socket. A
        keeperd whose ubusd was killed registers again on the new one by
        itself, within about a second: this waits for that too. Beside a
        stopped ubusd, the new one takes the socket's path over, and keeperd
        stays with the stopped one until it is started again."""
        old = self.ubusd
        self.ubusd = self._start("ubusd", [self.ubusd_bin])
        self._came_up(self.ubusd, "ubusd", lambda: listening(self.ubusd.pid, UBUS_SOCKET))
        if old and old.poll() is not None and self.keeperd.poll() is None and self.keeperd_registered:
            if not wait_for(self.on_bus, 30):
                raise RuntimeError("keeperd did not register again on the new ubusd")

    def kill_ubusd(self):
        """SIGKILL to ubusd, as a crash: its socket file stays, refusing."""
        self.ubusd.kill()
        self.ubusd.wait()

    def stop_ubusd(self):
        """SIGSTOP to ubusd: a client then blocks."""
        self.ubusd.send_signal(signal.SIGSTOP)

    def cont_ubusd(self):
        self.ubusd.send_signal(signal.SIGCONT)

    def on_bus(self):
        """Whether ubusd knows an object "keeperd" (asks the running ubusd)."""
        return self.sh(f"{self.ubus_client} -t 5 list keeperd", check=False).returncode == 0

    def start_keeperd(self, delay_ms=0, status=0, registered=True, until_ms=-1):
        """(Re)starts keeperd, once registered (or, unregistered, connected):
        answering delay_ms late, with that ubus status (both only for the
        calls of its first until_ms, when that is set), or registering no
        object. Every message it gets goes to RESULTS/keeperd.jsonl, with the
        status it answers."""
        self.stop_keeperd()
        argv = [self.keeperd_bin, "-f", self.results / "keeperd.jsonl", "-r", self.keeperd_ready,
                "-d", delay_ms, "-s", status, "-u", until_ms, *([] if registered else ["-n"])]
        self.keeperd, self.keeperd_registered = self._start("keeperd", argv), registered
        self._came_up(self.keeperd, "keeperd", self.keeperd_ready.exists)

    def stop_keeperd(self):
        """Ends keeperd (SIGTERM) and, while ubusd runs, waits until ubusd has
        dropped its object: a call then finds no keeperd."""
        if self.keeperd is None or self.keeperd.poll() is not None:
            return
        self.keeperd.terminate()
        self.keeperd.wait(30)
        self.keeperd_ready.unlink(missing_ok=True)
        if self.ubusd.poll() is None and proc_status(self.ubusd.pid)["State"][0] != "T":
            if not wait_for(lambda: not self.on_bus(), 30):
                raise RuntimeError("ubusd still has keeperd's object")

    def state_path(self):
        """The daemon's state file, through the rig's root: a link in its
        path (/var/run to /run) would lead back to ours."""
        return Path(f"/proc/{self.holder}/root") / os.path.realpath(STATE_FILE).lstrip("/")

    def state(self):
        """The counts in the daemon's state file's header ({"stations": N,
        "tc": N}), None while there is none. The file is replaced whole, by
        a rename, so it is never seen half written."""
        try:
            data = self.state_path().read_bytes()
        except FileNotFoundError:
            return None
        _, _, _, stations, tc, _ = STATE_HEADER.unpack_from(data)
        return {"stations": stations, "tc": tc}

    def syslogd_pid(self):
        """The rig's syslog listener, to stop and continue it."""
        return int((self.results / "syslogd.pid").read_text())

    def syslog(self):
        return json_lines(self.results / "syslog.jsonl")

    wait_for = staticmethod(wait_for)

    def close(self):
        """Ends every process in the rig's mount namespace, the holder last."""
        for _ in range(50):
            pids = [int(p) for p in os.listdir("/proc") if p.isdigit()
                    and int(p) != os.getpid() and _ns_inode(p, "mnt") == getattr(self, "mntns", -1)]
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        for p in self.procs + [self.holder_proc]:
            try:
                p.kill()
            except ProcessLookupError:
                pass
            p.wait()
        if hasattr(self, "mntns_fd"):
            os.close(self.mntns_fd)
        reports = self.sanitizer_reports()
        if reports:
            raise AssertionError("sanitizer reports:\n" + "\n".join(reports.values()))

    def sanitizer_reports(self):
        """The daemons' sanitizer reports so far (EVR_SANITIZED), by file name."""
        return {r.name: r.read_text() for r in sorted(self.dir.glob("sanitizer*"))}
