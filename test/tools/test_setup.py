"""The set-up of the build machine, for any target: tools/setup against a
package database of its own (stand-ins for dpkg-query, dpkg, apt-get and
apt-cache that answer from a table and record every install), and a cross
toolchain file whose emulator is a list, as firmware trees write it."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent

# What the stand-ins answer: the host is amd64; per package, its installed
# copies as (architecture, version).
DPKG = textwrap.dedent("""\
    #!{python}
    import json, os, sys
    db = json.load(open(os.environ["EVR_DPKG_DB"]))
    args = sys.argv[1:]
    if args == ["--print-architecture"]:
        print("amd64")
    elif args == ["--print-foreign-architectures"]:
        print("i386")
    elif args[:1] == ["-W"]:
        fmt = next(a for a in args if a.startswith("-f="))[3:].encode().decode("unicode_escape")
        name, _, arch = args[-1].partition(":")
        copies = [c for c in db.get(name, []) if not arch or c[0] == arch]
        if not copies:
            sys.exit(1)
        for a, v in copies:
            sys.stdout.write(fmt.replace("${{Architecture}}", a).replace("${{Status}}", "install ok installed")
                             .replace("${{Version}}", v))
    else:
        sys.exit(2)
    """)
APT = textwrap.dedent("""\
    #!{python}
    import json, os, sys
    args = sys.argv[1:]
    if "policy" in args:
        print("  Candidate: 2.36-9+deb12u14")
    elif "install" in args and "-s" not in args:
        with open(os.environ["EVR_APT_LOG"], "a") as f:
            f.write(json.dumps([a for a in args[args.index("install") + 1:] if not a.startswith("-")]) + "\\n")
    """)


def run_setup(tmp_path, installed, *sets):
    """tools/setup SETS... against the table installed; the package lists of
    each apt-get install it ran."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("dpkg-query", DPKG), ("dpkg", DPKG), ("apt-get", APT), ("apt-cache", APT)):
        (bin_dir / name).write_text(text.format(python=sys.executable))
        (bin_dir / name).chmod(0o755)
    (bin_dir / "id").write_text("#!/bin/sh\necho 0\n")
    (bin_dir / "id").chmod(0o755)
    db, log = tmp_path / "db.json", tmp_path / "apt.log"
    db.write_text(json.dumps(installed))
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "EVR_DPKG_DB": str(db), "EVR_APT_LOG": str(log)}
    r = subprocess.run(["bash", str(ROOT / "tools/setup"), *sets], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def build_set():
    out = subprocess.run(["bash", "-c", f"source <(sed -n '/^declare -A sets=/,/^)/p' {ROOT}/tools/setup); "
                          "echo ${sets[build]}"], capture_output=True, text=True, check=True).stdout
    return out.split()


def test_foreign_copy_is_not_the_hosts(tmp_path):
    """libnl's development files of i386 alone (tools/cross-check i686 put
    them there) are not the host's: the host's are installed; what the host
    has already, and architecture-free packages, are not."""
    wanted = build_set()
    installed = {p: [["amd64", "1"]] for p in wanted}
    installed["libnl-3-dev"] = [["i386", "3.7.0-0.2+b1"]]
    installed["libnl-route-3-dev"] = [["i386", "3.7.0-0.2+b1"], ["amd64", "3.7.0-0.2+b1"]]
    installed["cmake"] = [["all", "3.25.1-1"]]
    installed["libc6"] = [["amd64", "2.36-9+deb12u14"]]
    assert run_setup(tmp_path, installed, "build") == [["libnl-3-dev"]]


def test_nothing_installed_when_the_host_has_all(tmp_path):
    installed = {p: [["amd64", "1"], ["i386", "1"]] for p in build_set()}
    assert run_setup(tmp_path, installed, "build") == []


def test_emulator_given_as_a_list(tmp_path):
    """A toolchain file whose emulator is a list (env, a variable, then the
    emulator): the unit test that starts programs through it builds and
    passes, started by ctest through the same list."""
    toolchain = tmp_path / "listed-emulator.cmake"
    toolchain.write_text(textwrap.dedent(f"""\
        set(CMAKE_SYSTEM_NAME Linux)
        set(CMAKE_SYSTEM_PROCESSOR {os.uname().machine})
        set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env EVR_EMULATOR_LIST=1 {HERE / "emulator.sh"})
        """))
    build = tmp_path / "build"
    for argv in (["cmake", "-S", str(ROOT), "-B", str(build), f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
                  "-DEVRELAYD_WERROR=ON"],
                 ["cmake", "--build", str(build), "-j4", "--target", "syslog_test"],
                 ["ctest", "--test-dir", str(build), "-R", "^syslog_test$", "--output-on-failure"]):
        r = subprocess.run(argv, capture_output=True, text=True)
        assert r.returncode == 0, " ".join(argv) + "\n" + r.stdout[-4000:] + r.stderr[-4000:]
    assert "100% tests passed" in r.stdout
