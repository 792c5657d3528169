"""A resync brings every station of the kernel's table to keeperd, however
large the table: 3,000 stations made at once on a /20 overflow the queue of
2,048, and the changes that found no room are covered by reading the table
again once the queue has room. Run with -s to see the figures.
"""
import time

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
