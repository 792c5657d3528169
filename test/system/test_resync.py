"""A resync brings every station of the kernel's table to keeperd, however
large the table: 3,000 stations made at once on a /20 overflow the queue of
2,048, and the changes that found no room are covered by reading the table
again once the queue has room; the read takes the table in steps as the
queue empties, and stations changed between its steps end as the kernel has
them. Run with -s to see the figures.
"""
import time

from rig import settle
from topology import mesh_event, notices

N = 3000


def test_whole_table_reaches_keeperd(rig):
    rig.sh("ip link add br-lan type bridge && ip addr add 192.168.0.1/20 dev br-lan && ip link set br-lan up")
    d = rig.start_joined(debug=True)
    stations = {f"192.168.{1 + i // 250}.{1 + i % 250}": f"02:00:00:09:{i >> 8:02x}:{i & 0xff:02x}"
                for i in range(N)}
    t = time.monotonic()
    rig.batch([f"neigh replace {ip} lladdr {mac} nud permanent dev br-lan" for ip, mac in stations.items()])
    wanted = {ip: mesh_event(mac, "br-lan", ip) for ip, mac in stations.items()}

    def final():
        last = {n["pv4"]: n for n in notices(rig)}
        return [ip for ip, n in wanted.items() if last.get(ip) != n]

    assert rig.wait_for(lambda: not final(), 600, 1), f"{len(final())} of {N} final states missing"
    took = time.monotonic() - t
    resyncs = [x.text for x in d.lines(level="INFO", text="Resync of the neighbour table")]
    print(f"\n{N} stations at once: every final state reported in {took:.1f} s, "
          f"{len(notices(rig))} notifications; {d.lines(level='ERROR', text='Station queue full')[:1]}; {resyncs}")
    assert d.lines(level="ERROR", text="Station queue full, changes dropped until a resync")
    assert resyncs


def test_changes_between_the_steps_of_a_read(rig):
    """MACs changed and stations deleted while the table is read: keeperd
    ends with the kernel's last word on each, never with an older one the
    read held."""
    rig.sh("ip link add br-lan type bridge && ip addr add 192.168.0.1/20 dev br-lan && ip link set br-lan up")
    d = rig.start_joined(debug=True)
    ips = [f"192.168.{1 + i // 250}.{1 + i % 250}" for i in range(N)]
    final = {ip: f"02:00:00:09:{i >> 8:02x}:{i & 0xff:02x}" for i, ip in enumerate(ips)}
    rig.batch([f"neigh replace {ip} lladdr {mac} nud permanent dev br-lan" for ip, mac in final.items()])
    for k in range(1, 7):
        # Each round once keeperd has been told that much more: the later ones land while the read goes on.
        assert rig.wait_for(lambda: len(notices(rig)) >= 600 + 300 * k, 300, 0.2), d.output()[-2000:]
        moved = {ip: f"02:00:{k:02x}:09:{i >> 8:02x}:{i & 0xff:02x}" for i, ip in enumerate(ips)
                 if i % 7 == k and final[ip] is not None}
        gone = [ip for i, ip in enumerate(ips) if i % 97 == k and final[ip] is not None]
        rig.batch([f"neigh replace {ip} lladdr {mac} nud permanent dev br-lan" for ip, mac in moved.items()]
                  + [f"neigh del {ip} dev br-lan" for ip in gone])
        final.update(moved)
        final.update(dict.fromkeys(gone))

    def wrong():
        last = {n["pv4"]: n for n in notices(rig)}
        return [ip for ip, mac in final.items()
                if (last.get(ip) != mesh_event(mac, "br-lan", ip) if mac is not None
                    else last.get(ip, {}).get("pv5", "NeighbourDeleted") != "NeighbourDeleted")]

    rig.wait_for(lambda: not wrong(), 600, 1)
    # Quiet for longer than the 5 s the mesh script may be put off: an older word would have come by then.
    assert settle(lambda: len(notices(rig)), quiet=6.0, timeout=120)
    assert not wrong(), f"{len(wrong())} of {N} final states wrong: {wrong()[:5]}"
    print(f"\n{sum(m is None for m in final.values())} deleted and {len(notices(rig))} notifications; "
          f"{[x.text for x in d.lines(level='INFO', text='Resync of the neighbour table')]}")
