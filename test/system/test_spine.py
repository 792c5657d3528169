"""Start-up of the real daemon in the netns rig: logging, bridges, br-lan's
address, the restart request and the set-up failures."""
import time

import pytest
from rig import built, in_loop
from topology import LAN_BRIDGE as LAN


def start_and_settle(rig, **kw):
    d = rig.start_daemon(**kw)
    assert rig.wait_for(lambda: in_loop(d.pid)), d.output()
    time.sleep(0.3)
    return d


def test_default_build_starts_silently(rig):
    rig.sh(LAN)
    # Through the shim, a ubus client started would be recorded too.
    rig.use_shim()
    d = start_and_settle(rig)
    assert d.proc.poll() is None
    assert d.output() == ""
    assert rig.syslog() == []
    assert rig.events() == []
    assert rig.received() == []


@pytest.fixture(scope="class")
def debug_start(class_rig):
    """The debug build started beside two bridges and a wired port."""
    class_rig.sh("ip link add eth0 type veth peer name eth1 && "
                 "ip link add br-guest type bridge && " + LAN)
    return class_rig, start_and_settle(class_rig, debug=True)


class TestDebugStartUp:
    def test_lines_in_order(self, debug_start):
        _, d = debug_start
        got = [(x.level, x.func, x.text) for x in d.lines()]
        assert got == [
            ("DEBUG", "main", "START_FUNCTION \n"),
            ("DEBUG", "ostrel_find_bridge", "Add bridge structure with [br-guest] \n"),
            ("DEBUG", "ostrel_find_bridge", "Add bridge structure with [br-lan] \n"),
            ("DEBUG", "ostrel_get_bridge_addr", "Return [0] IP [192.168.1.1], netmask [255.255.255.0] \n"),
            ("DEBUG", "main", "Connect using Netlink Socket for ROUTE events Successful \n"),
            ("DEBUG", "main", "Connect using Generic Netlink Socket for PPA Events Successful \n"),
            # A first start: nothing kept from before.
            ("INFO", "main", "No state file [/var/run/evrelayd.state], nothing known from before\n"),
            # Who is there already: nobody.
            ("INFO", "main", "Start-up read of the neighbour table queued 0 changes, 0 dropped\n"),
            # This kernel has no such family: libnl's "object not found".
            ("INFO", "main", "WARNING!! Returned MCAST Group is -12, Setting up Timer to recheck\n"),
        ]

    def test_same_messages_reach_syslog_first(self, debug_start):
        """The first before openlog, under the library's defaults (program
        name, LOG_USER)."""
        rig, d = debug_start
        records = rig.syslog()
        assert [r["msg"] for r in records] == [
            f"evrelayd{{{x.func}, {x.line}}}:{x.text}" for x in d.lines()]
        assert (records[0]["ident"], records[0]["facility"]) == ("evrelayd-debug", 1)
        assert {(r["ident"], r["facility"]) for r in records[1:]} == {("evrelayd", 3)}
        assert [r["priority"] for r in records] == [7, 7, 7, 7, 7, 7, 6, 6, 6]

    def test_console_colours(self, debug_start):
        """Terminal default for DEBUG and INFO."""
        _, d = debug_start
        assert {x.colour for x in d.lines()} == {"\x1b[0m"}


def test_bridges_are_said_in_the_order_of_their_names(rig):
    """Made out of order, among more interfaces than one read of the folder
    takes: names that are prefixes of others, digits, the longest name."""
    bridges = ["br1", "br10", "br9", "bra", "br", "br-lan2", "b", "bridge-15-chars"]
    ports = [f"link add name port{i} type veth peer name peer{i}" for i in range(20)]
    rig.batch([f"link add name {b} type bridge" for b in bridges] + ports)
    rig.sh(LAN)
    d = start_and_settle(rig, debug=True)
    said = [x.text for x in d.lines(func="ostrel_find_bridge")]
    assert said == [f"Add bridge structure with [{b}] \n" for b in sorted(bridges + ["br-lan"])]


def test_lan_bridge_missing_asks_init_for_a_restart(rig):
    rig.sh("ip link add eth0 type veth peer name eth1")
    d = start_and_settle(rig, debug=True)
    got = [(x.level, x.func, x.text) for x in d.lines()]
    assert got[1:5] == [
        ("ERROR", "ostrel_get_bridge_IP_addr", "ioctl function error. Now restarted evrelayd. \n"),
        ("ERROR", "ostrel_get_bridge_addr", "can NOT GET bridge IP address\n"),
        ("DEBUG", "ostrel_get_bridge_addr", "Return [-1] IP [], netmask [] \n"),
        ("DEBUG", "main", "Connect using Netlink Socket for ROUTE events Successful \n"),
    ]
    assert not d.lines(text="Add bridge structure")
    init = rig.events("init")
    assert [e["args"] for e in init] == [["restart"]]
    assert list(init[0]["fds"]) == ["0", "1", "2"]
    assert d.proc.poll() is None


def test_lan_bridge_errors_reach_syslog_in_default_build(rig):
    d = start_and_settle(rig)
    records = rig.syslog()
    assert [(r["priority"], r["ident"], r["facility"], r["msg"].split(":", 1)[1]) for r in records] == [
        (3, "evrelayd", 3, "ioctl function error. Now restarted evrelayd. \n"),
        (3, "evrelayd", 3, "can NOT GET bridge IP address\n"),
    ]
    assert d.output() == ""


@pytest.mark.parametrize("nofile, connected", [
    (4, []),  # fd 3 is syslog's: neither socket can have one
    (5, ["ROUTE"]),  # the routing socket takes the last one
])
def test_socket_that_cannot_connect_ends_the_daemon(rig, nofile, connected):
    rig.sh(LAN)
    d = rig.start_daemon(debug=True, prefix=("prlimit", f"--nofile={nofile}:{nofile}", "--"))
    assert d.wait(10) == 1
    tries = d.lines(text="Unable to Connect using Netlink Socket.. Try One More Time")
    assert len(tries) == 4
    assert all(x.level == "ERROR" and x.func == "main" for x in tries)
    # libnl's code for a socket that could not be created (EMFILE)
    assert {x.text.split(":")[0] for x in tries} == {tries[0].text.split(":")[0]}
    assert tries[0].text.startswith("Error -")
    exiting = d.lines(text="Unable to Connect using Netlink Socket - Exiting\n")
    assert len(exiting) == 1 and d.lines()[-1].text == exiting[0].text
    assert [kind for kind in ("ROUTE", "PPA") if d.lines(text=f"for {kind} ")] == connected


@pytest.mark.parametrize("nth", [1, 2])
def test_socket_that_cannot_be_allocated_ends_the_daemon(rig, nth):
    rig.sh(LAN)
    lib = built("EVR_FAIL_SOCKET_ALLOC_LIB")
    d = rig.start_daemon(debug=True, env={"LD_PRELOAD": lib, "EVR_FAIL_SOCKET_ALLOC": str(nth)})
    assert d.wait(10) == 1
    assert [(x.level, x.text) for x in d.lines()] == [
        ("DEBUG", "START_FUNCTION \n"),
        ("ERROR", "Unable to Allocate Socket...Exiting\n"),
    ]
