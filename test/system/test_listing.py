"""One reading of the bridge's forwarding listing serves every station
change that is due, and the mesh script runs once per run of reports.

50 stations (half on eth0, half on wlan0) appear while the daemon is
stopped, so that all reach it at once; the brctl stand-in's record shows how
many listings served them. A wired station that leaves after the bridge has
forgotten its port is still reported as wired. Run with -s to see the
figures.
"""
import signal

from topology import arp_change, build_lan, fdb, mesh_event, neigh, notices, station_address

N = 50


def wait_notices(rig, wanted, timeout):
    """Waits until keeperd was told each of wanted; returns all it was told."""
    rig.wait_for(lambda: all(n in notices(rig) for n in wanted), timeout, 0.2)
    return notices(rig)


def test_one_listing_serves_many(rig):
    build_lan(rig)
    stations = [station_address(i, block=4) for i in range(N)]
    wired = {ip: mac for i, (mac, ip) in enumerate(stations) if i % 2 == 0}
    rig.batch([fdb(mac, "eth0" if ip in wired else "wlan0") for mac, ip in stations], "bridge")
    d = rig.start_joined()
    d.signal(signal.SIGSTOP)
    rig.batch([neigh(ip, mac) for mac, ip in stations])
    d.signal(signal.SIGCONT)

    wanted = [arp_change(mac, "br-lan", ip) if ip in wired else mesh_event(mac, "br-lan", ip) for mac, ip in stations]
    told = wait_notices(rig, wanted, 60)
    assert sorted(map(str, told)) == sorted(map(str, wanted)), "each station once, with its kind"

    listings = rig.events("brctl")
    assert 1 <= len(listings) <= N // 10, f"{len(listings)} listings for {N} stations"
    # The script's start is put off while more reports are due, at most 5 s.
    reports = [r["time"] for r in rig.received()]
    assert rig.wait_for(lambda: [e for e in rig.events("mesh") if e["time"] >= reports[-1]], 10), \
        "no script run after the last report"
    runs = len(rig.events("mesh"))
    print(f"\n{N} stations at once: {len(listings)} listings, {len(reports)} reports in "
          f"{reports[-1] - reports[0]:.2f} s, {runs} script runs")
    assert runs <= (reports[-1] - reports[0]) / 5 + 2, f"{runs} script runs for {N} reports"


def test_wired_leave_keeps_its_kind(rig):
    """The bridge forgets the station's port before its neighbour entry
    goes: the deletion is an ARP change, as the station's join was."""
    build_lan(rig)
    mac, ip = "02:00:00:00:05:01", "192.168.1.90"
    rig.sh(f"bridge {fdb(mac)}")
    rig.start_joined()
    rig.sh("ip " + neigh(ip, mac))
    wait_notices(rig, [arp_change(mac, "br-lan", ip)], 15)
    rig.sh(f"bridge fdb del {mac} dev eth0 master && ip neigh del {ip} dev br-lan")
    told = wait_notices(rig, [arp_change(mac, "br-lan", ip, "NeighbourDeleted")], 15)
    assert [n for n in told if n.get("pv2") == mac] == [], "reported as a mesh station"
