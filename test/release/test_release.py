"""The package recipe's source: the release archive that tools/release makes,
pinned by openwrt/Makefile, and built from the unpacked archive alone as the
recipe builds it. The firmware tree's own steps (download, hash check, ipk)
need its SDK and are not run here."""
import hashlib
import os
import re
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAKEFILE = (ROOT / "openwrt/Makefile").read_text()


def variable(name):
    """A variable the recipe sets with :=."""
    m = re.search(rf"^{name}:=(.*)$", MAKEFILE, re.M)
    assert m, name
    return m.group(1)


def cmake_options():
    """What the recipe adds to CMAKE_OPTIONS."""
    block = re.search(r"^CMAKE_OPTIONS \+= \\\n((?:\t.*\n)+)", MAKEFILE, re.M).group(1)
    return block.replace("\\", " ").split()


VERSION = variable("PKG_VERSION")
PINNED = variable("EVRELAYD_RELEASE_COMMIT")


def release(rev, outdir):
    subprocess.run(["bash", str(ROOT / "tools/release"), VERSION, rev, str(outdir)],
                   check=True, capture_output=True, text=True)
    return Path(outdir) / f"evrelayd-{VERSION}.tar.xz"


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    assert r.returncode == 0, f"{argv}:\n{r.stdout[-3000:]}{r.stderr[-3000:]}"


def test_recipe_pins_the_archive_of_its_release_commit(tmp_path):
    assert variable("PKG_SOURCE") == "$(PKG_NAME)-$(PKG_VERSION).tar.xz"
    assert sha256(release(PINNED, tmp_path)) == variable("PKG_HASH")
    # The checkout is only a developer's override, never the default.
    assert not re.search(r"^USE_SOURCE_DIR", MAKEFILE, re.M)
    assert re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>", variable("PKG_MAINTAINER"))


@pytest.fixture(scope="module")
def libnl_tiny(tmp_path_factory):
    """libnl-tiny built from its pinned archive, found as a firmware tree's
    staging folder offers it: through pkg-config's search path."""
    prefix = tmp_path_factory.mktemp("libnl-tiny")
    run(["bash", str(ROOT / "tools/setup"), "libnl-tiny", str(prefix)])
    return {**os.environ, "PKG_CONFIG_PATH": str(prefix / "lib/pkgconfig")}


def netlink_libraries(binary):
    dynamic = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\).*\[(libnl-[^\]]*)\]", dynamic)


@pytest.mark.parametrize("rev", [PINNED, "HEAD"], ids=["release", "head"])
def test_unpacked_archive_alone_builds_and_installs_whatever_the_umask(tmp_path, rev, libnl_tiny):
    archive = release(rev, tmp_path)
    with tarfile.open(archive) as tar:
        names = tar.getnames()
        assert {n.split("/")[0] for n in names} == {f"evrelayd-{VERSION}"}
        assert not [n for n in names if n.split("/")[1:2] == ["openwrt"]]
        tar.extractall(tmp_path / "src")
    src = tmp_path / "src" / f"evrelayd-{VERSION}"
    build, dest = tmp_path / "build", tmp_path / "dest"
    run(["cmake", "-S", str(src), "-B", str(build), "-DCMAKE_INSTALL_PREFIX=/usr", *cmake_options()],
        env=libnl_tiny)
    run(["cmake", "--build", str(build), "-j4"])
    run(["cmake", "--install", str(build)], env={**os.environ, "DESTDIR": str(dest)},
        preexec_fn=lambda: os.umask(0o077))
    modes = {str(p.relative_to(dest)): stat.S_IMODE(p.lstat().st_mode) for p in dest.rglob("*")}
    assert modes == {"usr": 0o755, "usr/sbin": 0o755, "usr/sbin/evrelayd": 0o755}
    # The netlink library of the recipe's DEPENDS, and that alone.
    depends = re.search(r"^\s+DEPENDS:=(.*)$", MAKEFILE, re.M).group(1).split()
    assert [d for d in depends if d.startswith("+libnl")] == ["+libnl-tiny"]
    assert netlink_libraries(dest / "usr/sbin/evrelayd") == ["libnl-tiny.so.1"]
