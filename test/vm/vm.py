"""The VM rig: runs the real daemon against a kernel that takes the stand-in
PPA driver (test/vm/module), which the host kernel cannot load.

One boot runs one scenario, a bash script (test/vm/scenarios/<name>.sh)
sourced by guest.sh inside the VM with the helpers of guest-lib.sh; what the
test computes for it (messages to send, texts to wait for) comes as
variables of RESULTS/env.sh. The VM sees the host's root read-only over 9p
(so the daemon, libnl, python, the bus and the stand-ins are the host's
own) and the result directory read-write at the same path, both mounted by
init.sh, the initramfs's /init; nothing else on the host is written. qemu
is killed when the boot overruns its time limit.

Each step has the real bus (ubusd, the tests' keeperd, the real client
first on the daemon's PATH), except in the s390x guest, which keeps the
stand-in client (bus_and_daemons); Step.notifications reads either.

The guest is an x86-64 one on the host's kernel image. With EVR_VM_ROOT it
is the one whose root tree that names (tools/setup vm-s390x unpacks an
s390x one, big-endian): its kernel, modules, busybox and userland come from
that tree, which the VM gets as its root, and the host's directories the
scenario needs (the test tree, the daemon's, the module's) are bound into it.

    results = vm.boot(vm.SCENARIOS / "tc.sh", workdir, env={...})   # returns the result dir
    python3 test/vm/vm.py --scenario FILE [--env VAR=VALUE] [--workdir DIR] [--follow]   # from a shell
    python3 test/vm/vm.py --build-module DIR     # only the stand-in driver

Steps of a scenario write into RESULTS/<step>/, read back with Step.
"""
import argparse
import collections
import ctypes
import glob
import json
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCENARIOS = HERE / "scenarios"
SYSTEM = HERE.parent / "system"
sys.path.insert(0, str(SYSTEM))
from rig import Daemon, built, json_lines, split_finished  # noqa: E402

BOOT_TIMEOUT = 300
GUEST_ROOT = Path(os.environ.get("EVR_VM_ROOT") or "/")
OWN_ROOT = GUEST_ROOT != Path("/")
# A foreign guest (s390x) is emulated instruction by instruction, some three
# times slower than the x86-64 one, and slower still on a loaded machine:
# its boot's and its steps' bounds, which only catch a hang, are that much
# wider.
GUEST_SLOWNESS = 3 if OWN_ROOT else 1
STEP_TIMEOUT = 120

# What differs between the guest architectures: qemu and its machine, the
# console, the 9p transport, the modules the initramfs needs to reach the
# roots (virtio-ccw is built into the s390x kernel, everything into the
# MIPS one), how the stand-in driver is built, and the CPUs and memory (MB):
# the MIPS guest (Malta, a 34Kf core) boots in seconds on one CPU and some
# 25 s more on two, and its kernel, without highmem, uses 256 MB.
Arch = collections.namedtuple("Arch", "qemu console p9_device boot_modules make cpus mem")
ARCHES = {
    62: Arch(("qemu-system-x86_64",), "ttyS0", "virtio-9p-pci", ("virtio_pci", "9pnet_virtio", "9p"), (), 2, 1024),
    22: Arch(("qemu-system-s390x", "-M", "s390-ccw-virtio"), "ttysclp0", "virtio-9p-ccw", ("9pnet_virtio", "9p"),
             ("CROSS_COMPILE=s390x-linux-gnu-",), 2, 1024),
    8: Arch(("qemu-system-mips", "-M", "malta", "-cpu", "34Kf"), "ttyS0", "virtio-9p-pci", (),
            ("ARCH=mips", "CROSS_COMPILE=mips-linux-gnu-"), 1, 256),
}


def _guest_elf():
    """The byte order ("<" or ">") and ELF machine of the guest's busybox."""
    with open(GUEST_ROOT / "bin/busybox", "rb") as f:
        head = f.read(20)
    order = "<" if head[5] == 1 else ">"
    return order, struct.unpack(order + "H", head[18:20])[0]


def byte_order():
    """The guest's byte order, for what a test packs as the guest's kernel would."""
    return _guest_elf()[0]


def guest_arch():
    return ARCHES[_guest_elf()[1]]


def kernel_version():
    """The newest kernel image of the guest's root that has its modules and headers."""
    found = []
    for image in glob.glob(f"{GUEST_ROOT}/boot/vmlinuz-*"):
        ver = image.rpartition("/boot/vmlinuz-")[2]
        if (GUEST_ROOT / f"lib/modules/{ver}/modules.dep").exists():
            found.append(ver)
    if not found:
        raise RuntimeError(f"no kernel image with modules under {GUEST_ROOT / 'boot'}")
    return max(found, key=lambda v: [int(x) if x.isdigit() else x for x in re.split(r"[.-]", v)])


def headers(ver):
    """The kernel's build tree; its link names a path inside the guest's root."""
    link = GUEST_ROOT / f"lib/modules/{ver}/build"
    return GUEST_ROOT / os.readlink(link).lstrip("/") if link.is_symlink() else link


def build_module(outdir, ver=None):
    """Builds vrx_tc_stub.ko in outdir (sources copied there) and returns its path."""
    ver = ver or kernel_version()
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    for src in (HERE / "module").iterdir():
        shutil.copy2(src, outdir / src.name)
    r = subprocess.run(["make", "-C", str(headers(ver)), f"M={outdir}", *guest_arch().make, "modules"],
                       capture_output=True, text=True)
    ko = outdir / "vrx_tc_stub.ko"
    if r.returncode != 0 or not ko.exists():
        raise RuntimeError("module build failed:\n" + r.stdout + r.stderr)
    return ko


def _module_paths(ver, names):
    """Module files for names with their dependencies, each after its dependencies."""
    base = GUEST_ROOT / f"lib/modules/{ver}"
    deps = {}
    for line in (base / "modules.dep").read_text().splitlines():
        mod, _, rest = line.partition(":")
        deps[mod] = rest.split()
    by_name = {re.sub(r"\.ko(\.\w+)?$", "", Path(m).name).replace("-", "_"): m for m in deps}
    order = []

    def visit(mod):
        if mod in order:
            return
        # modules.dep lists the deepest dependency last
        for d in reversed(deps[mod]):
            visit(d)
        order.append(mod)

    for n in names:
        if n not in by_name:
            raise RuntimeError(f"module {n} not found for {ver} (built in?)")
        visit(by_name[n])
    return [base / m for m in order]


def _newc(entries):
    """A cpio archive in the newc format from (name, mode, data) entries."""
    out = bytearray()

    def pad(n):
        out.extend(b"\0" * ((4 - n % 4) % 4))

    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
        nameb = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nameb), 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.extend(nameb)
        pad(110 + len(nameb))
        out.extend(data)
        pad(len(data))
    return bytes(out)


def build_initramfs(path, ver=None, binds=()):
    """The initramfs, with the host directories to bind into the guest's
    root in its file binds (Malta's boot loader cuts a kernel command line
    after some 240 characters)."""
    ver = ver or kernel_version()
    mods = _module_paths(ver, guest_arch().boot_modules)
    entries = [(d, stat.S_IFDIR | 0o755, b"") for d in ("bin", "modules")]
    entries.append(("bin/busybox", stat.S_IFREG | 0o755, (GUEST_ROOT / "bin/busybox").read_bytes()))
    entries.append(("init", stat.S_IFREG | 0o755, (HERE / "init.sh").read_bytes()))
    entries.append(("guest", stat.S_IFREG | 0o644, str(HERE / "guest.sh").encode()))
    entries.append(("binds", stat.S_IFREG | 0o644, "".join(b + "\n" for b in binds).encode()))
    entries.append(("modules.order", stat.S_IFREG | 0o644, "".join(m.name + "\n" for m in mods).encode()))
    entries += [(f"modules/{m.name}", stat.S_IFREG | 0o644, m.read_bytes()) for m in mods]
    Path(path).write_bytes(_newc(entries))
    return Path(path)


def qemu_argv(results, initrd, ver, cpus=None, mem=None, quiet=False):
    arch = guest_arch()

    def share(tag, path, ro):
        return ["-fsdev", f"local,id={tag},path={path},security_model=none,multidevs=remap"
                + (",readonly=on" if ro else ""),
                "-device", f"{arch.p9_device},fsdev={tag},mount_tag={tag}"]

    own_root = share("guestroot", GUEST_ROOT, True) if OWN_ROOT else []
    return [*arch.qemu, "-accel", "tcg", "-smp", str(cpus or arch.cpus), "-m", str(mem or arch.mem),
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-serial", f"file:{results}/console.log", "-monitor", "none",
            "-kernel", str(GUEST_ROOT / f"boot/vmlinuz-{ver}"), "-initrd", str(initrd),
            "-append", f"console={arch.console} panic=-1 quiet" + (" loglevel=1" if quiet else "")
            + f" evr.results={results} evr.root={'guest' if OWN_ROOT else 'host'}",
            *share("hostroot", "/", True), *own_root, *share("results", results, False)]


def _binds(paths, results):
    """The host directories bound into the guest's root: with the host's
    root only those under its fresh /tmp and /run; with a root of its own
    every one, its mount point made in that root beforehand (the guest
    mounts it read-only), as for the result directory."""
    wanted = sorted(p for p in paths if p.startswith("/") and p != "/" and Path(p).is_dir())
    if not OWN_ROOT:
        return [p for p in wanted if p.startswith(("/tmp/", "/run/"))]
    outer = [p for p in wanted if not any(p.startswith(q + "/") for q in wanted)]
    for p in outer + [str(results)]:
        (GUEST_ROOT / p.lstrip("/")).mkdir(parents=True, exist_ok=True)
    return outer


def _elf_dirs(path):
    """Where a guest of its own finds the loader and run path of the ELF
    file at path when they are not its own (a uClibc-ng sysroot in the
    build machine's cache, libnl in a build tree): those directories."""
    if not OWN_ROOT or not path or not Path(path).is_file():
        return set()
    out = subprocess.run(["readelf", "-l", "-d", path], capture_output=True, text=True).stdout
    loader = re.search(r"Requesting program interpreter: ([^\]]+)\]", out)
    if not loader or (GUEST_ROOT / loader.group(1).lstrip("/")).exists():
        return set()
    runpath = re.findall(r"\((?:RUNPATH|RPATH)\).*\[([^\]]*)\]", out)
    return {str(Path(loader.group(1)).parent)} | {d for p in runpath for d in p.split(":") if d}


def _die_with_parent():
    """In the qemu child: killed when the test process dies, however it dies."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _follow(proc, console, out, timeout):
    """Copies the console to out while qemu runs, each line once it has
    ended (a CR LF read in two halves would keep its CR), the rest once qemu
    is gone. False when it overran timeout."""
    end = time.monotonic() + timeout
    pos, held = 0, b""
    while True:
        done = proc.poll() is not None
        if console.exists():
            with open(console, "rb") as f:
                f.seek(pos)
                data = f.read()
            pos += len(data)
            ready, held = (held + data, b"") if done else split_finished(held + data)
            out.write(ready.replace(b"\r\n", b"\n"))
            out.flush()
        if done:
            return True
        if time.monotonic() > end:
            return False
        time.sleep(0.2)


def _shell_variable(name, value):
    """A line of env.sh: an exported text, or a list as a bash array."""
    if isinstance(value, (list, tuple)):
        return f"{name}=({' '.join(shlex.quote(v) for v in value)})\n"
    return f"export {name}={shlex.quote(value)}\n"


def bus_and_daemons():
    """What boot passes from the build: the daemons and the real bus
    (EVR_UBUS_DIR: ubusd, the client, the tests' keeperd) to the x86-64
    guest, and to a guest of its own where EVR_UBUS_DIR names one built for
    it (the MIPS guest's, tools/setup vm-mips). The s390x guest keeps the
    stand-in client: the bus is built for the host."""
    own_bus = not OWN_ROOT or bool(os.environ.get("EVR_UBUS_DIR"))
    return ("EVRELAYD_BIN", "EVRELAYD_DEBUG_BIN") + (("EVR_UBUS_DIR",) if own_bus else ())


def boot(scenario, workdir, timeout=BOOT_TIMEOUT, env=None, cpus=None, mem=None, follow=None):
    """Boots the VM once for scenario (a bash file); returns the result directory.

    RESULTS/env.sh passes the daemon's paths, the bus's, the module's and env
    into the VM.
    follow: a binary stream that gets the console while the VM runs (the
    kernel's own messages are then left out)."""
    workdir = Path(workdir).resolve()
    results = workdir / "results"
    results.mkdir(parents=True, exist_ok=True)
    ver = kernel_version()
    ko = build_module(workdir / "module", ver)
    values = {"VRX_TC_KO": str(ko), "EVR_SYSTEM": str(SYSTEM), "EVR_VM": str(HERE)}
    for var in bus_and_daemons():
        try:
            values[var] = built(var)
        except RuntimeError:
            pass
    values["STEP_TIMEOUT"] = str(STEP_TIMEOUT * GUEST_SLOWNESS)
    values.update(env or {})
    timeout *= GUEST_SLOWNESS
    (results / "env.sh").write_text("".join(_shell_variable(k, v) for k, v in values.items()))
    shutil.copyfile(scenario, results / "scenario.sh")
    # The guest's /tmp and /run are fresh: what it needs from there is bound in.
    binds = _binds({str(HERE.parent)} | {str(Path(v).parent) for v in values.values() if isinstance(v, str)}
                   | _elf_dirs(values.get("EVRELAYD_BIN")), results)
    initrd = build_initramfs(workdir / "initramfs.cpio", ver, binds)
    start = time.monotonic()
    argv = qemu_argv(results, initrd, ver, cpus, mem, quiet=follow is not None)
    with open(workdir / "qemu.out", "wb") as qemu_out:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=qemu_out, stderr=subprocess.STDOUT,
                                preexec_fn=_die_with_parent)
    try:
        if follow is not None:
            in_time = _follow(proc, results / "console.log", follow, timeout)
        else:
            try:
                proc.wait(timeout)
                in_time = True
            except subprocess.TimeoutExpired:
                in_time = False
    finally:
        # Also on KeyboardInterrupt: nothing of the VM outlives the boot.
        proc.kill()
        proc.wait()
    if not in_time:
        (results / "timeout").write_text(f"qemu killed after {timeout} s\n")
    (results / "boot-seconds").write_text(f"{time.monotonic() - start:.1f}\n")
    return results


class Step:
    """What one scenario step left in RESULTS/<name>/."""

    def __init__(self, results, name):
        self.dir = Path(results) / name

    def events(self, prog=None):
        return [e for e in json_lines(self.dir / "events.jsonl") if prog is None or e["prog"] == prog]

    def notifications(self):
        """What reached keeperd, in order, as {"time": T, "msg": MESSAGE}: with
        the real bus keeperd's own records (T: when keeperd got it), with the
        stand-in client the calls it recorded (T: when it started)."""
        bus = self.text("bus").strip()
        if bus == "real":
            return json_lines(self.dir / "keeperd.jsonl")
        assert bus == "standin", f"no bus recorded in {self.dir}"
        return [{"time": e["time"], "msg": json.loads(e["args"][3])} for e in self.events("ubus")
                if len(e["args"]) == 4 and e["args"][:3] == ["call", "keeperd", "notify"]]

    def notified(self):
        """The JSON texts that reached keeperd, member by member in the
        daemon's own spacing, so that a text compares with what it sent."""
        return [json.dumps(n["msg"], ensure_ascii=False) for n in self.notifications()]

    def syslog(self):
        return json_lines(self.dir / "syslog.jsonl")

    def records(self, name):
        """The JSON lines the step wrote to NAME."""
        return json_lines(self.dir / name)

    def daemon(self, name="daemon"):
        """The daemon's console output, parsed as the netns rig does."""
        return Daemon(None, self.dir / f"{name}.out")

    def text(self, name):
        path = self.dir / name
        return path.read_text() if path.exists() else ""

    def status(self, name):
        """A /proc status the step saved as NAME.status, by field."""
        return dict(line.split(":\t", 1) for line in self.text(f"{name}.status").splitlines() if ":\t" in line)

    def marks(self):
        """Times (guest clock, seconds) recorded by the step's mark calls."""
        found = {}
        for line in self.text("marks").splitlines():
            key, _, value = line.partition(" ")
            found[key] = float(value)
        return found


def main():
    ap = argparse.ArgumentParser(description="Boot the test VM once with a scenario script.")
    ap.add_argument("--scenario", help="bash script run inside the VM")
    ap.add_argument("--build-module", metavar="DIR", help="only build vrx_tc_stub.ko in DIR")
    ap.add_argument("--workdir", help="where the module, initramfs and results go (default: a new temp dir)")
    ap.add_argument("--timeout", type=int, default=BOOT_TIMEOUT)
    ap.add_argument("--env", action="append", default=[], help="VAR=VALUE for the scenario")
    ap.add_argument("--follow", action="store_true", help="print the console while the VM runs")
    args = ap.parse_args()
    if args.build_module:
        print(build_module(args.build_module))
        return 0
    if not args.scenario:
        ap.error("--scenario or --build-module is needed")
    workdir = args.workdir or tempfile.mkdtemp(prefix="evr-vm-")
    env = dict(e.split("=", 1) for e in args.env)
    print(f"vm: work directory {workdir}", file=sys.stderr)
    results = boot(args.scenario, workdir, args.timeout, env,
                   follow=sys.stdout.buffer if args.follow else None)
    print(f"vm: results in {results}", file=sys.stderr)
    return 1 if (results / "timeout").exists() else 0


if __name__ == "__main__":
    sys.exit(main())
