"""The init script openwrt/files/evrelayd.init with the real daemon, under
stand-ins of procd and rc.common (test/system/standins): the restart the
daemon asks for while br-lan is missing comes at most once every 5 s, a LAN
change restarts the daemon with the new address, and a daemon that dies is
respawned."""
import json
import time
from pathlib import Path

import pytest
from rig import PYTHON, daemon_binary, in_loop, json_lines
from topology import LAN_BRIDGE, notices

ROOT = Path(__file__).resolve().parents[2]
INIT = ROOT / "openwrt" / "files" / "evrelayd.init"
STANDINS = Path(__file__).resolve().parent / "standins"
PACE = 5.0
RESTART_LINE = "ioctl function error. Now restarted evrelayd. \n"


class Gateway:
    """The rig with the init script at /etc/init.d/evrelayd, the default
    build at /usr/sbin/evrelayd and the stand-in procd running. procd is
    not on the rig's bus (it has no real form here): the recording shim in
    front of the ubus client hands the init script's and netifd's requests to
    the stand-in, and the daemon's notifications to the real client, whose
    parent it records."""

    def __init__(self, rig):
        self.rig = rig
        rig.use_shim()
        # /etc and /usr/sbin get overlays in the rig's mount namespace (the
        # files are new there; /run is the rig's own): the host sees nothing.
        for d, name, target in (("etc", "rc.common", STANDINS / "rc.common"),
                                ("usr/sbin", "evrelayd", Path(daemon_binary()))):
            upper, work = rig.dir / "overlay" / d / "upper", rig.dir / "overlay" / d / "work"
            upper.mkdir(parents=True)
            work.mkdir(parents=True)
            (upper / name).symlink_to(target)
            rig.sh(f"mount -t overlay evr-{name} -o lowerdir=/{d},upperdir={upper},workdir={work} /{d}")
        rig.sh(f"install -m 755 {INIT} /etc/init.d/evrelayd")
        rig.spawn([PYTHON, str(STANDINS / "procd.py"), "/opt/procd.sock", str(rig.results)],
                  name="procd")
        assert rig.wait_for(lambda: rig.sh("test -S /opt/procd.sock", check=False).returncode == 0)

    def init(self, action):
        self.rig.sh(f"/etc/init.d/evrelayd {action}")

    def send(self, kind, data):
        """An event as netifd sends it to procd."""
        self.rig.sh(f"ubus send {kind} '{json.dumps(data)}'")

    def records(self, what):
        return [r for r in json_lines(self.rig.results / "procd.jsonl") if r["what"] == what]

    def starts(self):
        return self.records("start")

    def wait_starts(self, n, timeout=15):
        assert self.rig.wait_for(lambda: len(self.starts()) >= n, timeout), self.starts()
        return self.starts()[n - 1]

    def wait_serving(self, start):
        assert self.rig.wait_for(lambda: in_loop(start["pid"]), 10), start


@pytest.fixture
def gateway(rig):
    return Gateway(rig)


def test_service_description(gateway):
    gateway.rig.sh(LAN_BRIDGE)
    gateway.init("start")
    gateway.wait_serving(gateway.wait_starts(1))
    desc = gateway.records("set")[0]["request"]["data"]
    assert desc == {
        "name": "evrelayd",
        "instances": {"instance1": {"command": ["/usr/sbin/evrelayd"], "respawn": [],
                                    "stderr": ["1"]}},
        "triggers": [["interface.*", ["if", ["eq", "interface", "lan"],
                                      ["run_script", "/etc/init.d/evrelayd", "restart"]], 1000]],
    }


@pytest.fixture(scope="class")
def started_without_br_lan(class_rig):
    gateway = Gateway(class_rig)
    gateway.init("start")
    return gateway


class TestRestartPacedWhileBrLanMissing:
    def test_restarts_paced(self, started_without_br_lan):
        gateway = started_without_br_lan
        first = gateway.wait_starts(1)
        time.sleep(max(0.0, first["mono"] + 20.5 - time.monotonic()))
        starts = [s for s in gateway.starts() if s["mono"] <= first["mono"] + 20.5]
        gaps = [round(b["mono"] - a["mono"], 2) for a, b in zip(starts, starts[1:])]
        # Without the pace the daemon restarted 8 times in 72 ms.
        assert len(starts) >= 4, gaps
        assert all(PACE <= g <= 15 for g in gaps), gaps
        # Each instance asked for its restart (default build: the ERROR on syslog).
        asked = [r for r in gateway.rig.syslog() if r["msg"].endswith(RESTART_LINE)]
        assert len(asked) >= len(starts) - 1

    def test_br_lan_comes(self, started_without_br_lan):
        """The next start keeps running, and no further one follows."""
        gateway = started_without_br_lan
        rig = gateway.rig
        rig.sh(LAN_BRIDGE)
        came = time.monotonic()
        rig.wait_for(lambda: gateway.starts()[-1]["mono"] > came, 15)
        last = gateway.starts()[-1]
        assert last["mono"] > came, gateway.starts()
        gateway.wait_serving(last)
        time.sleep(PACE + 2)
        assert gateway.starts()[-1] == last
        assert gateway.records("exit")[-1]["pid"] != last["pid"]


@pytest.fixture(scope="class")
def lan_changed(class_rig):
    """The daemon serving br-lan with its wired port, then br-lan's subnet
    changed (netifd's events are the cases' to send)."""
    gateway = Gateway(class_rig)
    gateway.rig.sh(f"{LAN_BRIDGE} && ip link add eth0 type veth peer name eth0p "
                   "&& ip link set eth0 master br-lan up && ip link set eth0p up")
    gateway.init("start")
    gateway.wait_serving(gateway.wait_starts(1))
    gateway.rig.sh("ip addr flush dev br-lan && ip addr add 10.1.0.1/24 dev br-lan")
    return gateway


@pytest.fixture(scope="class")
def restarted(lan_changed):
    """Then the LAN's event, and the restart it asks for: the second start."""
    gateway = lan_changed
    gateway.send("interface.update", {"interface": "lan", "action": "ifupdate"})
    gateway.wait_serving(gateway.wait_starts(2))
    return gateway


class TestLanChangeRestartsWithNewSubnet:
    """Another interface's event restarts nothing (before the LAN's event,
    which the later cases' fixture sends); the LAN's does."""

    def test_other_interface_restarts_nothing(self, lan_changed):
        """(The trigger's delay is 1 s.)"""
        lan_changed.send("interface.update", {"interface": "wan", "action": "ifupdate"})
        time.sleep(3)
        assert len(lan_changed.starts()) == 1

    def test_lan_event_restarts(self, restarted):
        assert [t["argv"] for t in restarted.records("trigger")] == [["/etc/init.d/evrelayd", "restart"]]

    def test_new_daemon_reports_the_new_subnet(self, restarted):
        """A wired station of the new subnet."""
        gateway, rig = restarted, restarted.rig
        new = gateway.wait_starts(2)
        rig.sh("bridge fdb replace 02:00:00:00:01:10 dev eth0 master static && "
               "ip neigh replace 10.1.0.10 lladdr 02:00:00:00:01:10 nud permanent dev br-lan")

        # (The forwarding-table entry alone is reported first, with "0.0.0.0".)
        def station():
            return [n for n in notices(rig) if n.get("pv3") == "10.1.0.10"]

        def senders():
            return [e["ppid"] for e in rig.events("ubus")
                    if e["args"][:3] == ["call", "keeperd", "notify"] and "10.1.0.10" in e["args"][3]]

        assert rig.wait_for(station, 15), notices(rig)
        note = station()[0]
        assert (note["notify_id"], note["pv1"], note["pv3"]) == (34, "02:00:00:00:01:10", "10.1.0.10"), note
        assert senders()[0] == new["pid"]

    def test_dead_daemon_respawned(self, restarted):
        """After the respawn timeout of 5 s."""
        gateway = restarted
        gateway.rig.sh(f"kill -KILL {gateway.wait_starts(2)['pid']}")
        killed = time.monotonic()
        again = gateway.wait_starts(3, timeout=20)
        assert 4.5 <= again["mono"] - killed <= 15
        gateway.wait_serving(again)
