// The queue of pending station changes: collapsing, its index by address,
// its bound and shedding, and when a change is due.
#include "stations_support.h"

#include <gtest/gtest.h>

namespace {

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
        {"another interface is another station", {a, change("02:00:00:00:00:0a", "192.168.1.10", RTM_NEWNEIGH, "wlan0")}, {0, 0},
         {"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0a+wlan0"}},
        {"another address is another station", {a, change("02:00:00:00:00:0a", "192.168.1.12")}, {0, 0},
         {"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0a+br-lan"}},
        {"another family differs", {a, change("02:00:00:00:00:0a", "192.168.1.10", RTM_NEWNEIGH, "br-lan", AF_BRIDGE)}, {0, 0},
         {"02:00:00:00:00:0a+br-lan", "02:00:00:00:00:0a+br-lan"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<int> results;
        for (const evrelayd_station &st : row.changes)
            results.push_back(queue.queue(st));
        EXPECT_EQ(results, row.results);
        EXPECT_EQ(drain(), row.pending);
    }
}

// The queue, with its index by address, against a plain model of what it
// promises: the same answer to every change queued, the same pending
// changes in the same order, the same latest change of each station, over
// a long run of changes of a few thousand stations that fills and drains it
// again and again (so every slot is taken over and over, and the index made
// afresh after every shedding).
TEST_F(Stations, AgreesWithAPlainQueue)
{
    std::deque<evrelayd_station> model;
    const auto sameAddress = [](const evrelayd_station &a, const evrelayd_station &b) {
        return strcmp(a.ifname, b.ifname) == 0 && memcmp(&a.ip, &b.ip, sizeof(a.ip)) == 0 &&
               (!evrelayd_isNoAddress(a.ip) || memcmp(a.mac, b.mac, sizeof(a.mac)) == 0);
    };
    // What a later change of the same station (address on interface, or MAC
    // for one without address) supersedes.
    const auto station = [](const evrelayd_station &st) {
        std::string key = std::to_string(st.ipv4) + "/" + std::to_string(st.ifindex) + "/" +
                          std::to_string(st.family) + "/" + st.ifname + "/" + ipText(st);
        return evrelayd_isNoAddress(st.ip) ? key + "/" + macText(st.mac) : key;
    };
    // A change taken out of turn stays a hole until the head passes it; no
    // question finds it.
    const auto modelQueue = [&](const evrelayd_station &st) {
        for (auto it = model.rbegin(); it != model.rend(); ++it) {
            if (it->taken || !sameAddress(*it, st))
                continue;
            if (memcmp(it->mac, st.mac, sizeof(st.mac)) == 0 && it->type == st.type && it->family == st.family)
                return 1;
            break;
        }
        if (model.size() == kStationQueueBound) {
            std::deque<evrelayd_station> kept;
            std::set<std::string> later{station(st)};
            for (auto it = model.rbegin(); it != model.rend(); ++it) {
                if (!it->taken && later.insert(station(*it)).second)
                    kept.push_front(*it);
            }
            model = kept;
        }
        if (model.size() == kStationQueueBound)
            return -1;
        model.push_back(st);
        return 0;
    };
    const auto modelPendingOf = [&](int ifindex, uint32_t ipv4) -> const evrelayd_station * {
        for (auto it = model.rbegin(); it != model.rend(); ++it) {
            if (!it->taken && ipv4 != 0 && it->ipv4 == ipv4 && it->ifindex == ifindex)
                return &*it;
        }
        return nullptr;
    };
    const auto texts = [](const evrelayd_station &st) {
        return macText(st.mac) + " " + ipText(st) + " " + st.ifname + std::to_string(st.type) +
               std::to_string(st.family) + (st.taken ? " taken" : "");
    };
    std::mt19937 random(27);
    const auto pick = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
    const auto someStation = [&]() {
        const unsigned host = pick(3000);
        char macText[24], ip[24];
        snprintf(macText, sizeof(macText), "02:00:00:00:%02x:%02x", host >> 8, (host & 0xff) ^ pick(3));
        snprintf(ip, sizeof(ip), "10.0.%u.%u", host >> 8, host & 0xff);
        const unsigned kind = pick(20);
        const int type = pick(4) == 0 ? RTM_DELNEIGH : RTM_NEWNEIGH;
        if (kind == 0)
            return change(macText, kNoAddress, type, "eth0", AF_BRIDGE);
        if (kind == 1)
            return change(macText, ("fe80::" + std::to_string(host)).c_str(), type, "br-lan", AF_INET6);
        evrelayd_station st = change(macText, ip, type, kind == 2 ? "wlan0" : "br-lan");
        st.ifindex = kind == 2 ? kBridge + 1 : kBridge;
        return st;
    };
    size_t fills = 0;
    for (int step = 0; step < 60000; ++step) {
        SCOPED_TRACE(step);
        // Filling (even), then emptying (odd).
        const unsigned op = pick(100);
        if (op < (fills % 2 == 0 ? 90U : 10U)) {
            const evrelayd_station st = someStation();
            const int want = modelQueue(st);
            ASSERT_EQ(queue.queue(st), want) << texts(st);
        } else if (op < (fills % 2 == 0 ? 95U : 80U)) {
            if (!model.empty())
                model.pop_front();
            while (!model.empty() && model.front().taken)
                model.pop_front();
            queue.pop();
        } else if (op < 99) {
            // Out of turn, within the first places, as the chain takes them.
            const size_t place = model.empty() ? 0 : pick(static_cast<unsigned>(std::min<size_t>(model.size(), 16)));
            if (place >= model.size() || model[place].taken)
                continue;
            if (place == 0) {
                model.pop_front();
                while (!model.empty() && model.front().taken)
                    model.pop_front();
            } else {
                model[place].taken = true;
            }
            queue.take(place);
        } else {
            model.erase(std::remove_if(model.begin(), model.end(),
                                       [](const evrelayd_station &st) {
                                           return st.taken || !(st.family == AF_INET && st.type == RTM_NEWNEIGH &&
                                                                st.ipv4 != 0);
                                       }),
                        model.end());
            queue.keepAddressed();
        }
        ASSERT_EQ(queue.count(), model.size());
        fills += model.size() == (fills % 2 == 0 ? kStationQueueBound : 0) ? 1 : 0;
        const evrelayd_station probe = someStation();
        const evrelayd_station *want = modelPendingOf(probe.ifindex, probe.ipv4);
        const evrelayd_station *got = queue.latestOf(probe.ifindex, probe.ipv4);
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (got != nullptr) {
            ASSERT_EQ(texts(*got), texts(*want));
        }
        if (step % 500 == 0) {
            for (size_t i = 0; i < model.size(); ++i)
                ASSERT_EQ(texts(queue.at(i)), texts(model[i])) << i;
        }
    }
    // The run filled the queue and emptied it again, many times over.
    EXPECT_GE(fills, 16U);
}

TEST_F(Stations, ChangesAlreadyHandledAreNotCompared)
{
    const evrelayd_station a = change("02:00:00:00:00:0a", "192.168.1.10");
    ASSERT_EQ(queue.queue(a), 0);
    queue.pop();
    // keeperd may rely on repeats: a change equal to one already handled goes out again.
    EXPECT_EQ(queue.queue(a), 0);
}

// A station's change whose older one was handled, and whose slot a change of
// the same station took over as the queue went round: the index still finds
// the latest, and a question it cannot answer still ends.
TEST_F(Stations, IndexSurvivesSlotsTakenOver)
{
    ASSERT_EQ(queue.queue(change("02:00:00:00:00:01", "192.168.1.10")), 0);
    ASSERT_EQ(queue.queue(change("02:00:00:00:00:02", "192.168.1.10")), 0);
    for (size_t i = 2; i < kStationQueueBound; i++)
        ASSERT_EQ(queue.queue(nth(i)), 0);
    queue.pop();
    ASSERT_EQ(queue.queue(change("02:00:00:00:00:03", "192.168.1.10")), 0);
    const uint32_t ip = word("192.168.1.10");
    ASSERT_NE(queue.latestOf(kBridge, ip), nullptr);
    EXPECT_EQ(macText(queue.latestOf(kBridge, ip)->mac), "02:00:00:00:00:03");
    EXPECT_EQ(queue.latestOf(kBridge + 1, ip), nullptr);
    // The first MAC again: not the latest word on the address, so queued,
    // once the change it supersedes is shed.
    EXPECT_EQ(queue.queue(change("02:00:00:00:00:01", "192.168.1.10")), 0);
    EXPECT_EQ(macText(queue.latestOf(kBridge, ip)->mac), "02:00:00:00:00:01");
    EXPECT_EQ(queue.count(), kStationQueueBound - 1);
}

TEST_F(Stations, FullQueueRefusesAndEmptiesInOrder)
{
    for (size_t i = 0; i < kStationQueueBound; i++)
        ASSERT_EQ(queue.queue(nth(i)), 0);
    EXPECT_EQ(queue.queue(nth(kStationQueueBound)), -1);
    // One handled makes room; the new change goes round the ring to the end.
    queue.pop();
    ASSERT_EQ(queue.queue(change("02:00:00:00:ff:01", "192.168.1.10")), 0);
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
    for (size_t i = 0; i + 1 < kStationQueueBound; i++) {
        snprintf(mac, sizeof(mac), "02:00:00:01:%02zx:%02zx", (i >> 8) & 0xff, i & 0xff);
        ASSERT_EQ(queue.queue(nth(i % 10, mac)), 0);
    }
    evrelayd_station bridgeEntry = change("02:00:00:02:00:01", kNoAddress, RTM_NEWNEIGH, "eth0", AF_BRIDGE);
    ASSERT_EQ(queue.queue(bridgeEntry), 0);
    const evrelayd_station last = nth(0, "02:00:00:03:00:00");
    EXPECT_EQ(queue.queue(last), 0);
    std::vector<std::string> want;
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
        ASSERT_EQ(queue.queue(bridgeEntry), 0);
    }
    EXPECT_EQ(queue.queue(change("02:00:00:04:00:00", kNoAddress, RTM_DELNEIGH, "eth0", AF_BRIDGE)), 0);
    EXPECT_EQ(queue.count(), kStationQueueBound);
    EXPECT_EQ(queue.queue(nth(1)), -1);
}

// When shedding frees nothing, the stations' IPv4 addresses stay pending in
// their place and with their arrival; everything else goes.
TEST_F(Stations, KeepsAddressedStationsForAResync)
{
    evrelayd_station early = change("02:00:00:00:00:0a", "192.168.1.10");
    early.arrivedNs = 1;
    const std::vector<evrelayd_station> changes = {
        early,
        change("02:00:00:00:00:0b", kNoAddress, RTM_NEWNEIGH, "lan1", AF_BRIDGE),
        change("02:00:00:00:00:0c", "192.168.1.12", RTM_DELNEIGH),
        change("02:00:00:00:00:0d", "fe80::d", RTM_NEWNEIGH, "br-lan", AF_INET6),
        change("02:00:00:00:00:0e", "192.168.1.14"),
    };
    for (const evrelayd_station &st : changes)
        ASSERT_EQ(queue.queue(st), 0);
    queue.keepAddressed();
    EXPECT_EQ(queue.head()->arrivedNs, 1);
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
    EXPECT_EQ(neighbours.dueNs(evrelayd_monotonicNs()), kNever);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        evrelayd_station st = row.st;
        st.arrivedNs -= row.ageNs;
        ASSERT_EQ(queue.queue(st), 0);
        const int64_t nowNs = evrelayd_monotonicNs();
        const int64_t leftNs = neighbours.dueNs(nowNs) - nowNs;
        if (row.waits) {
            EXPECT_GT(leftNs, kNsPerSecond * 9 / 10);
            EXPECT_LE(leftNs, kNsPerSecond);
        } else {
            EXPECT_LE(leftNs, 0);
        }
        dropPending();
    }
}

} // namespace
