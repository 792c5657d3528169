"""Interface names of any bytes the kernel takes on real bridge ports: a
station behind each port reaches keeperd. The daemon's text, seen through
the rig's recording shim, is valid JSON (topology.notice parses its bytes as
strict UTF-8), and the name it carries reads back to the port's very bytes.

Through the real client, keeperd gets what json-c makes of that text: each
\\u00XX the daemon writes for a byte that is not UTF-8 becomes the character
U+00XX, so keeperd holds that character's UTF-8 bytes (0xff arrives as
c3 bf), and a port named with byte 0xff reaches keeperd as the same bytes as
one named with the character "ÿ". Only the daemon's own text tells them
apart.

The kernel takes any byte in a name but '/', ':' and white space, up to 15;
its white space includes 0xa0, so that byte is not among them.
"""
import json
import re

from rig import wait_for
from topology import LAN_BRIDGE, arp_change, notice, notices, station_address

# Each port's name, and the bytes of the name as keeperd gets it.
NAMES = {
    b"\xff": b"\xc3\xbf",
    b"\xc3(": b"\xc3\x83(",
    b"\xc0\xaf": b"\xc3\x80\xc2\xaf",
    b"\xf4\x90\x80\x80": b"\xc3\xb4\xc2\x90\xc2\x80\xc2\x80",
    b"a\xe2\x82": b"a\xc3\xa2\xc2\x82",
    b"\x80": b"\xc2\x80",
    b"\xff" * 15: b"\xc3\xbf" * 15,
    b'q"\\': b'q"\\',
    b"\x01\x7f": b"\x01\x7f",
    "\u00e9\u20ac\U0001f600".encode(): "\u00e9\u20ac\U0001f600".encode(),
    # Two ports, one name for keeperd.
    b"p\xff": b"p\xc3\xbf",
    "p\u00ff".encode(): b"p\xc3\xbf",
}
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
    rig.use_shim()
    # Started once the ports are there: their own entries are not stations.
    rig.start_joined()
    macs = [station_address(i, block=0x0b)[0] for i in range(len(NAMES))]
    rig.sh(" && ".join(f"bridge fdb add {mac} dev {word(name)} master static" for mac, name in zip(macs, NAMES)))

    def sent():
        """The daemon's texts by MAC."""
        found = {}
        for e in rig.events("ubus"):
            found.setdefault(notice(e)["pv1"], []).append(e["args"][3])
        return found

    def received():
        """What keeperd got by MAC, its strings as their bytes."""
        found = {}
        for n in notices(rig):
            found.setdefault(n["pv1"], []).append(as_bytes(n))
        return found

    assert wait_for(lambda: set(macs) <= set(sent()) and set(macs) <= set(received()), WAIT), (sent(), received())
    texts, got = sent(), received()
    for mac, (name, kept) in zip(macs, NAMES.items()):
        assert len(texts[mac]) == 1, (name, texts[mac])
        assert read_back(texts[mac][0]) == {**as_bytes(arp_change(mac, "", "0.0.0.0")), "pv2": name}
        assert got[mac] == [{**as_bytes(arp_change(mac, "", "0.0.0.0")), "pv2": kept}], name
