// The queue of pending station changes (collapsing, bound, due time) and the
// memory of stations reported as present.
#include "bridge/bridge.h"
#include "core/core.h"
#include "core/log.h"
#include "core/platform.h"
#include "neigh/known.h"
#include "neigh/queue.h"
#include "neigh/route.h"
#include "support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr int kBridge = 7;

// Builds a change without touching the queue. The family only fills its field: the address is
// always tried as IPv4, so a text such as fe80::d leaves ipv4 at the zero it starts with. Each
// change carries kBridge as its index, so two interfaces differ here by name alone.
evrelayd_station change(const char *mac, const char *ip, int type = RTM_NEWNEIGH, const char *ifname = "br-lan",
                        int family = AF_INET)
{
    evrelayd_station st{};
    snprintf(st.mac, sizeof(st.mac), "%s", mac);
    snprintf(st.ifname, sizeof(st.ifname), "%s", ifname);
    snprintf(st.ip, sizeof(st.ip), "%s", ip);
    st.type = type;
    st.family = family;
    st.ifindex = kBridge;
    inet_pton(AF_INET, ip, &st.ipv4);
    st.arrivedNs = evrelayd_monotonicNs();
    return st;
}

// Works on a copy, so the change passed in stays as it was. The flag makes a fresh LAN change due
// at once, as a row of the due-time test shows.
evrelayd_station fromTable(evrelayd_station st)
{
    st.fromTable = true;
    return st;
}

uint32_t word(const char *ip)
{
    uint32_t w = 0;
    inet_pton(AF_INET, ip, &w);
    return w;
}

// The MACs and types of the pending changes, oldest first; empties the queue.
std::vector<std::string> drain()
{
    std::vector<std::string> found;
    // The body copies what it needs before the loop expression pops the head, after which `st`
    // must not be read.
    for (const evrelayd_station *st; (st = evrelayd_headStation()) != nullptr; evrelayd_popStation())
        found.push_back(std::string(st->mac) + (st->type == RTM_NEWNEIGH ? "+" : "-") + st->ifname);
    return found;
}

// The queue and the memory of stations outlive a single test, so the queue is emptied on both
// sides. Tests that remember stations also have to forget them, or later ones would find them
// known.
class Stations : public ::testing::Test {
protected:
    void SetUp() override { evrelayd_dropStations(); }
    void TearDown() override
    {
        evrelayd_dropStations();
        evrelayd_forEachUnseenKnown(nullptr, nullptr);
    }
};

TEST_F(Stations, IdenticalPendingChangesCollapse)
{
    const evrelayd_station a = change("02:00:00:00:00:0a", "192.168.1.10");
    const evrelayd_station b = change("02:00:00:00:00:0b", "192.168.1.11");
    const evrelayd_station aGone = change("02:00:00:00:00:0a", "192.168.1.10", RTM_DELNEIGH);
    // a's address taken over by another MAC.
    const evrelayd_station aMoved = change("02:00:00:00:00:0c", "192.168.1.10");
    const evrelayd_station bridged = change("02:00:00:00:00:0b", kNoAddress, RTM_NEWNEIGH, "eth0", AF_BRIDGE);
    struct Row {
        const char *what;
        std::vector<evrelayd_station> changes;
        // What evrelayd_queueStation gives for each change: 0 when it was queued, 1 when it
        // collapsed into an equal one still pending.
        std::vector<int> results;
        std::vector<std::string> pending;
    };
    const Row rows[] = {
        {"the same change twice", {a, a}, {0, 1}, {"02:00:00:00:00:0a+br-lan"}},
        {"another station between: still the latest of a", {a, b, a}, {0, 0, 1},
         {"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0b+br-lan"}},
        {"another MAC of the address between: the last word is a's again", {a, aMoved, a}, {0, 0, 0},
         {"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0c+br-lan", "02:00:00:00:00:0a+br-lan"}},
        {"entries without address are told apart by MAC: another's between changes nothing",
         {bridged, change("02:00:00:00:00:0d", kNoAddress, RTM_NEWNEIGH, "eth0", AF_BRIDGE), bridged}, {0, 0, 1},
         {"02:00:00:00:00:0b+eth0", "02:00:00:00:00:0d+eth0"}},
        {"added, deleted, added: every state goes out", {a, aGone, a}, {0, 0, 0},
         {"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0a-br-lan", "02:00:00:00:00:0a+br-lan"}},
        {"another interface is another station", {a, change(a.mac, a.ip, RTM_NEWNEIGH, "wlan0")}, {0, 0},
         {"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0a+wlan0"}},
        {"another address is another station", {a, change(a.mac, "192.168.1.12")}, {0, 0},
         {"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0a+br-lan"}},
        {"another family differs", {a, change(a.mac, a.ip, RTM_NEWNEIGH, "br-lan", AF_BRIDGE)}, {0, 0},
         {"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0a+br-lan"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<int> results;
        for (const evrelayd_station &st : row.changes)
            results.push_back(evrelayd_queueStation(st));
        EXPECT_EQ(results, row.results);
        EXPECT_EQ(drain(), row.pending);
    }
}

TEST_F(Stations, ChangesAlreadyHandledAreNotCompared)
{
    const evrelayd_station a = change("02:00:00:00:00:0a", "192.168.1.10");
    ASSERT_EQ(evrelayd_queueStation(a), 0);
    // With its equal popped, nothing is pending to compare with, so the repeat gives 0 where it
    // would otherwise give 1.
    evrelayd_popStation();
    // keeperd may rely on repeats: a change equal to one already handled goes out again.
    EXPECT_EQ(evrelayd_queueStation(a), 0);
}

// Station i of many: its own MAC and address.
evrelayd_station nth(size_t i, const char *mac = nullptr)
{
    // Only the low 16 bits of i enter the texts, so stations are distinct for i up to 65,535: 258
    // gives 02:00:00:00:01:02 and 10.0.1.2. A MAC passed in replaces the station's own, while the
    // address still follows i.
    char own[24], ip[24];
    snprintf(own, sizeof(own), "02:00:00:00:%02zx:%02zx", (i >> 8) & 0xff, i & 0xff);
    snprintf(ip, sizeof(ip), "10.0.%zu.%zu", (i >> 8) & 0xff, i & 0xff);
    return change(mac != nullptr ? mac : own, ip);
}

TEST_F(Stations, FullQueueRefusesAndEmptiesInOrder)
{
    // The stations differ in MAC and address, so no change supersedes another and the full queue
    // has nothing to shed: the next one is refused with -1.
    for (size_t i = 0; i < kStationQueueBound; i++)
        ASSERT_EQ(evrelayd_queueStation(nth(i)), 0);
    EXPECT_EQ(evrelayd_queueStation(nth(kStationQueueBound)), -1);
    // One handled makes room; the new change goes round the ring to the end.
    evrelayd_popStation();
    ASSERT_EQ(evrelayd_queueStation(change("02:00:00:00:ff:01", "192.168.1.10")), 0);
    const std::vector<std::string> pending = drain();
    ASSERT_EQ(pending.size(), kStationQueueBound);
    EXPECT_EQ(pending.front(), "02:00:00:00:00:01+br-lan");
    EXPECT_EQ(pending.back(), "02:00:00:00:ff:01+br-lan");
}

// A full queue sheds every change that a later one of the same station (its
// address on its interface) supersedes; the latest of each stays, in order,
// with its own arrival.
TEST_F(Stations, FullQueueShedsSupersededChanges)
{
    // Ten stations, each changing its MAC over and over, and one other last.
    char mac[24];
    // Fills all but one place. The address repeats every ten changes while the MAC is new each
    // time, so none collapses, yet a later change of the same address supersedes the earlier.
    for (size_t i = 0; i + 1 < kStationQueueBound; i++) {
        snprintf(mac, sizeof(mac), "02:00:00:01:%02zx:%02zx", (i >> 8) & 0xff, i & 0xff);
        ASSERT_EQ(evrelayd_queueStation(nth(i % 10, mac)), 0);
    }
    evrelayd_station bridgeEntry = change("02:00:00:02:00:01", kNoAddress, RTM_NEWNEIGH, "eth0", AF_BRIDGE);
    ASSERT_EQ(evrelayd_queueStation(bridgeEntry), 0);
    // The queue is full now, and this change is taken only because shedding frees places. It is
    // itself the latest of station 0.
    const evrelayd_station last = nth(0, "02:00:00:03:00:00");
    EXPECT_EQ(evrelayd_queueStation(last), 0);
    std::vector<std::string> want;
    // Of the changes from the loop, the last ten hold the latest of each station. With a bound of
    // 1,024 they would be 1013 to 1022; 1020 belongs to station 0, which `last` supersedes, so
    // nine stay, followed by the bridge entry and `last`.
    for (size_t i = kStationQueueBound - 11; i + 1 < kStationQueueBound; i++) {
        if (i % 10 == 0)
            continue;
        snprintf(mac, sizeof(mac), "02:00:00:01:%02zx:%02zx", (i >> 8) & 0xff, i & 0xff);
        want.push_back(std::string(mac) + "+br-lan");
    }
    want.push_back("02:00:00:02:00:01+eth0");
    want.push_back("02:00:00:03:00:00+br-lan");
    EXPECT_EQ(drain(), want);

    // A bridge entry without address is superseded only by one of the same MAC.
    for (size_t i = 0; i < kStationQueueBound; i++) {
        snprintf(mac, sizeof(mac), "02:00:00:04:%02zx:%02zx", (i >> 8) & 0xff, i & 0xff);
        bridgeEntry = change(mac, kNoAddress, RTM_NEWNEIGH, "eth0", AF_BRIDGE);
        ASSERT_EQ(evrelayd_queueStation(bridgeEntry), 0);
    }
    // The queue is full of different MACs, but this deletion supersedes the first entry: one goes,
    // one comes, and the count stays at the bound.
    EXPECT_EQ(evrelayd_queueStation(change("02:00:00:04:00:00", kNoAddress, RTM_DELNEIGH, "eth0", AF_BRIDGE)), 0);
    EXPECT_EQ(evrelayd_pendingCount(), kStationQueueBound);
    EXPECT_EQ(evrelayd_queueStation(nth(1)), -1);
}

// When shedding frees nothing, the stations' IPv4 addresses stay pending in
// their place and with their arrival; everything else goes.
TEST_F(Stations, KeepsAddressedStationsForAResync)
{
    evrelayd_station early = change("02:00:00:00:00:0a", "192.168.1.10");
    early.arrivedNs = 1;
    // Three of the five must go: an entry without address, a deletion and an IPv6 address. The two
    // additions with IPv4 addresses stay in their order.
    const std::vector<evrelayd_station> changes = {
        early,
        change("02:00:00:00:00:0b", kNoAddress, RTM_NEWNEIGH, "lan1", AF_BRIDGE),
        change("02:00:00:00:00:0c", "192.168.1.12", RTM_DELNEIGH),
        change("02:00:00:00:00:0d", "fe80::d", RTM_NEWNEIGH, "br-lan", AF_INET6),
        change("02:00:00:00:00:0e", "192.168.1.14"),
    };
    for (const evrelayd_station &st : changes)
        ASSERT_EQ(evrelayd_queueStation(st), 0);
    evrelayd_keepAddressedStations();
    EXPECT_EQ(evrelayd_headStation()->arrivedNs, 1);
    EXPECT_EQ(drain(), (std::vector<std::string>{"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0e+br-lan"}));
}

TEST_F(Stations, DueOneSecondAfterTheChangeUnlessItEndsBeforeThePause)
{
    struct Row {
        const char *what;
        evrelayd_station st;
        int64_t ageNs;
        bool waits;
    };
    const Row rows[] = {
        {"fresh LAN change", change("02:00:00:00:00:0a", "192.168.1.10"), 0, true},
        {"LAN change a second old", change("02:00:00:00:00:0a", "192.168.1.10"), kNsPerSecond, false},
        {"fresh WAN change", change("02:00:00:00:00:0a", "10.0.0.5", RTM_NEWNEIGH, "eth1.2"), 0, false},
        {"fresh IPv6 change", change("02:00:00:00:00:0a", "fe80::5", RTM_NEWNEIGH, "br-lan", AF_INET6), 0, false},
        {"fresh LAN change read from the table", fromTable(change("02:00:00:00:00:0a", "192.168.1.10")), 0, false},
    };
    EXPECT_EQ(evrelayd_stationWaitMs(evrelayd_monotonicNs()), -1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        evrelayd_station st = row.st;
        // Moving the arrival back one second makes the wait run out: the change is due and the
        // wait is 0.
        st.arrivedNs -= row.ageNs;
        ASSERT_EQ(evrelayd_queueStation(st), 0);
        const int ms = evrelayd_stationWaitMs(evrelayd_monotonicNs());
        if (row.waits) {
            // The arrival was stamped when the rows were built, so some of the 1,000 ms is already
            // gone; the lower limit allows 100 ms for that.
            EXPECT_GT(ms, 900);
            EXPECT_LE(ms, 1000);
        } else {
            EXPECT_EQ(ms, 0);
        }
        evrelayd_dropStations();
    }
}

TEST_F(Stations, KnownStationsGiveTheLatestMacAndKind)
{
    const uint32_t ip = word("192.168.1.10");
    EXPECT_EQ(evrelayd_knownMac(kBridge, ip), nullptr);
    EXPECT_EQ(evrelayd_knownKind(kBridge, ip), -1);
    evrelayd_rememberStation(kBridge, ip, "02:00:00:00:00:0a", NOTIFY_ARP_CHANGE, "br-lan");
    EXPECT_STREQ(evrelayd_knownMac(kBridge, ip), "02:00:00:00:00:0a");
    EXPECT_EQ(evrelayd_knownKind(kBridge, ip), NOTIFY_ARP_CHANGE);
    EXPECT_EQ(evrelayd_knownMac(kBridge + 1, ip), nullptr);
    // A pending change will be reported first: its MAC is the newer one.
    ASSERT_EQ(evrelayd_queueStation(change("02:00:00:00:00:0b", "192.168.1.10")), 0);
    EXPECT_STREQ(evrelayd_knownMac(kBridge, ip), "02:00:00:00:00:0b");
    // Without the pending change the remembered MAC is the answer again; remembering the same
    // station once more replaces both MAC and kind.
    evrelayd_dropStations();
    evrelayd_rememberStation(kBridge, ip, "02:00:00:00:00:0c", NOTIFY_OSTREL_FROM_TESSERA, "br-lan");
    EXPECT_STREQ(evrelayd_knownMac(kBridge, ip), "02:00:00:00:00:0c");
    EXPECT_EQ(evrelayd_knownKind(kBridge, ip), NOTIFY_OSTREL_FROM_TESSERA);
    evrelayd_forgetStation(kBridge, ip);
    EXPECT_EQ(evrelayd_knownMac(kBridge, ip), nullptr);
    EXPECT_EQ(evrelayd_knownKind(kBridge, ip), -1);
}

// As many stations are remembered as br-lan's subnet has addresses, at
// least 1,024 and at most 65,536; beyond that the one reported longest ago is
// forgotten, with a line.
TEST_F(Stations, OldestStationForgottenWithALineBeyondTheBound)
{
    const auto nth = [](size_t i) { return htonl(0x0A000000U + static_cast<uint32_t>(i)); };
    struct Row {
        const char *netmask;
        size_t bound;
    };
    const Row rows[] = {
        {"", kKnownStationMin},
        {"255.255.255.0", kKnownStationMin},
        {"255.255.252.0", kKnownStationMin},
        {"255.255.240.0", 4096},
        {"255.255.0.0", kKnownStationMax},
        {"255.0.0.0", kKnownStationMax},
    };
    PrivateRunEnv env(7);
    const std::string saved = OTL_bridge_netmask;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.netmask);
        snprintf(OTL_bridge_netmask, sizeof(OTL_bridge_netmask), "%s", r.netmask);
        EXPECT_EQ(evrelayd_knownStationBound(), r.bound);
        std::string out;
        {
            ConsoleCapture capture;
            // Runs to the bound inclusive, one station more than fit. The first alone has the MAC
            // ending in 01, so the line shows that it was the one to go.
            for (size_t i = 0; i <= r.bound; i++)
                evrelayd_rememberStation(kBridge, nth(i), i == 0 ? "02:00:00:00:00:01" : "02:00:00:00:00:02",
                                         NOTIFY_ARP_CHANGE, "br-lan");
            out = capture.text();
        }
        EXPECT_EQ(countOf(out, "stations known, forget IP [10.0.0.0] MAC [02:00:00:00:00:01]"), 1U) << out;
        EXPECT_EQ(countOf(out, "[INFO]"), 1U) << out;
        EXPECT_EQ(evrelayd_knownMac(kBridge, nth(0)), nullptr);
        // Forgetting each station leaves the memory empty for the next row, whose count starts
        // from nothing.
        for (size_t i = 1; i <= r.bound; i++) {
            ASSERT_NE(evrelayd_knownMac(kBridge, nth(i)), nullptr) << i;
            evrelayd_forgetStation(kBridge, nth(i));
        }
    }
    snprintf(OTL_bridge_netmask, sizeof(OTL_bridge_netmask), "%s", saved.c_str());
}

TEST_F(Stations, ResyncFindsTheStationsThatLeft)
{
    const uint32_t stay = word("192.168.1.10");
    const uint32_t left = word("192.168.1.11");
    evrelayd_rememberStation(kBridge, stay, "02:00:00:00:00:0a", NOTIFY_ARP_CHANGE, "br-lan");
    evrelayd_rememberStation(kBridge, left, "02:00:00:00:00:0b", NOTIFY_ARP_CHANGE, "br-lan");
    evrelayd_markKnownSeen(kBridge, stay);
    // Static, so that the lambda can use it without a capture and still pass as a function
    // pointer; it is cleared because it outlives the test.
    static std::vector<std::string> missing;
    missing.clear();
    const auto collect = [](int, uint32_t, const char *mac, void *) { missing.emplace_back(mac); };
    evrelayd_forEachUnseenKnown(collect, nullptr);
    EXPECT_EQ(missing, std::vector<std::string>{"02:00:00:00:00:0b"});
    // The marks are cleared: next time nobody was seen.
    missing.clear();
    evrelayd_forEachUnseenKnown(collect, nullptr);
    EXPECT_EQ(missing.size(), 2U);
    evrelayd_forgetStation(kBridge, stay);
    evrelayd_forgetStation(kBridge, left);
}

} // namespace
