"""Interface names of any bytes the kernel takes on real bridge ports: a
station behind each port reaches keeperd as valid JSON (the ubus stand-in
and topology.notice parse its bytes as strict UTF-8), and the name it
carries reads back to the port's very bytes.

The kernel takes any byte in a name but '/', ':' and white space, up to 15;
its white space includes 0xa0, so that byte is not among them.
"""
import json
import re

from rig import wait_for
from topology import LAN_BRIDGE, arp_change, notice, station_address

NAMES = [b"\xff", b"\xc3(", b"\xc0\xaf", b"\xf4\x90\x80\x80", b"a\xe2\x82", b"\x80", b"\xff" * 15,
         b'q"\\', b"\x01\x7f", "\u00e9\u20ac\U0001f600".encode()]
WAIT = 60

# A backslash pair, or the \u00XX (XX above 7f) that stands for a byte.
RAW_BYTE = re.compile(r"(\\\\)|\\u00([89a-f][0-9a-f])")


def word(name):
    """name as one bash word, byte for byte."""
    return "$'" + "".join(f"\\x{b:02x}" for b in name) + "'"


def read_back(text):
    """The members of a notification text, each string as the bytes it
    stands for: \\u00XX above 7f is the byte XX (never written for a
    character), which as the lone surrogate U+DCXX surrogateescape gives."""
    marked = RAW_BYTE.sub(lambda m: m.group(1) or "\\udc" + m.group(2), text)
    return {k: v.encode("utf-8", "surrogateescape") if isinstance(v, str) else v
            for k, v in json.loads(marked).items()}


def as_bytes(message):
    return {k: v.encode() if isinstance(v, str) else v for k, v in message.items()}


def test_any_port_name_reaches_keeperd_as_valid_json(rig):
    # No IPv6: its multicast entries on the ports would be changes of their own.
    rig.sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && " + LAN_BRIDGE)
    for i, name in enumerate(NAMES):
        rig.sh(f"ip link add {word(name)} type veth peer name peer{i} && ip link set {word(name)} master br-lan "
               f"&& ip link set {word(name)} up && ip link set peer{i} up")
    # Started once the ports are there: their own entries are not stations.
    rig.start_joined()
    macs = [station_address(i, block=0x0b)[0] for i in range(len(NAMES))]
    rig.sh(" && ".join(f"bridge fdb add {mac} dev {word(name)} master static" for mac, name in zip(macs, NAMES)))

    def reported():
        found = {}
        for e in rig.events("ubus"):
            found.setdefault(notice(e)["pv1"], []).append(e["args"][3])
        return found

    assert wait_for(lambda: set(macs) <= set(reported()), WAIT), reported()
    texts = reported()
    for mac, name in zip(macs, NAMES):
        assert len(texts[mac]) == 1, (name, texts[mac])
        assert read_back(texts[mac][0]) == {**as_bytes(arp_change(mac, "", "0.0.0.0")), "pv2": name}
