// The memory of stations reported as present: the MAC and kind they were
// told with, its bound and order of forgetting, and who left by a resync.
#include "stations_support.h"

#include <gtest/gtest.h>

namespace {

TEST_F(Stations, KnownStationsGiveTheLatestMacAndKind)
{
    const uint32_t ip = word("192.168.1.10");
    EXPECT_EQ(knownMac(kBridge, ip), "");
    EXPECT_EQ(knownKind(kBridge, ip), -1);
    known.remember(kBridge, ip, mac("02:00:00:00:00:0a"), NOTIFY_ARP_CHANGE, "br-lan");
    EXPECT_EQ(knownMac(kBridge, ip), "02:00:00:00:00:0a");
    EXPECT_EQ(knownKind(kBridge, ip), NOTIFY_ARP_CHANGE);
    EXPECT_EQ(knownMac(kBridge + 1, ip), "");
    // A pending change will be reported first: its MAC is the newer one.
    ASSERT_EQ(queue.queue(change("02:00:00:00:00:0b", "192.168.1.10")), 0);
    EXPECT_EQ(knownMac(kBridge, ip), "02:00:00:00:00:0b");
    dropPending();
    known.remember(kBridge, ip, mac("02:00:00:00:00:0c"), NOTIFY_OSTREL_FROM_TESSERA, "br-lan");
    EXPECT_EQ(knownMac(kBridge, ip), "02:00:00:00:00:0c");
    EXPECT_EQ(knownKind(kBridge, ip), NOTIFY_OSTREL_FROM_TESSERA);
    known.forget(kBridge, ip);
    EXPECT_EQ(knownMac(kBridge, ip), "");
    EXPECT_EQ(knownKind(kBridge, ip), -1);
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
        setBridgeTexts(OTL_bridge_IP, r.netmask);
        EXPECT_EQ(evrelayd_knownStations::bound(), r.bound);
        std::string out;
        {
            ConsoleCapture capture;
            for (size_t i = 0; i <= r.bound; i++)
                known.remember(kBridge, nth(i), mac(i == 0 ? "02:00:00:00:00:01" : "02:00:00:00:00:02"),
                                         NOTIFY_ARP_CHANGE, "br-lan");
            out = capture.text();
        }
        EXPECT_EQ(countOf(out, "stations known, forget IP [10.0.0.0] MAC [02:00:00:00:00:01]"), 1U) << out;
        EXPECT_EQ(countOf(out, "[INFO]"), 1U) << out;
        EXPECT_EQ(knownMac(kBridge, nth(0)), "");
        for (size_t i = 1; i <= r.bound; i++) {
            ASSERT_NE(knownMac(kBridge, nth(i)), "") << i;
            known.forget(kBridge, nth(i));
        }
    }
    setBridgeTexts(OTL_bridge_IP, saved);
}

// The one forgotten is the one whose last report is the oldest: a station
// reported again goes to the end, one forgotten by its deletion leaves.
TEST_F(Stations, ForgottenInTheOrderOfTheirLastReport)
{
    const auto nth = [](size_t i) { return htonl(0x0A000000U + static_cast<uint32_t>(i)); };
    PrivateRunEnv env(7);
    const std::string saved = OTL_bridge_netmask;
    setBridgeTexts(OTL_bridge_IP, "");
    for (size_t i = 0; i < kKnownStationMin; i++)
        known.remember(kBridge, nth(i), mac("02:00:00:00:00:01"), NOTIFY_ARP_CHANGE, "br-lan");
    known.remember(kBridge, nth(0), mac("02:00:00:00:00:01"), NOTIFY_ARP_CHANGE, "br-lan");
    known.remember(kBridge, nth(2), mac("02:00:00:00:00:02"), NOTIFY_ARP_CHANGE, "br-lan");
    known.forget(kBridge, nth(5));
    std::string out;
    {
        ConsoleCapture capture;
        for (size_t i = 0; i < 4; i++)
            known.remember(kBridge, nth(kKnownStationMin + i), mac("02:00:00:00:00:03"), NOTIFY_ARP_CHANGE,
                                     "br-lan");
        out = capture.text();
    }
    std::vector<std::string> forgotten;
    for (size_t at = out.find("forget IP ["); at != std::string::npos; at = out.find("forget IP [", at + 1))
        forgotten.push_back(out.substr(at + 11, out.find(']', at) - at - 11));
    EXPECT_EQ(forgotten, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"})) << out;
    for (size_t i = 0; i < kKnownStationMin + 4; i++)
        known.forget(kBridge, nth(i));
    setBridgeTexts(OTL_bridge_IP, saved);
}

TEST_F(Stations, ResyncFindsTheStationsThatLeft)
{
    const uint32_t stay = word("192.168.1.10");
    const uint32_t left = word("192.168.1.11");
    const uint32_t late = word("192.168.1.12");
    known.remember(kBridge, stay, mac("02:00:00:00:00:0a"), NOTIFY_ARP_CHANGE, "br-lan");
    known.remember(kBridge, left, mac("02:00:00:00:00:0b"), NOTIFY_ARP_CHANGE, "br-lan");
    known.beginMarks();
    known.markSeen(kBridge, stay);
    // Reported while the read goes on, perhaps after it passed the station.
    known.remember(kBridge, late, mac("02:00:00:00:00:0c"), NOTIFY_ARP_CHANGE, "br-lan");
    static std::vector<std::string> missing;
    missing.clear();
    const auto collect = [](int, uint32_t, const uint8_t *mac, void *) { missing.push_back(macText(mac)); };
    known.forEachUnseen(collect, nullptr);
    EXPECT_EQ(missing, std::vector<std::string>{"02:00:00:00:00:0b"});
    // The marks are cleared, and a report outside a read marks nobody.
    missing.clear();
    known.remember(kBridge, late, mac("02:00:00:00:00:0c"), NOTIFY_ARP_CHANGE, "br-lan");
    known.forEachUnseen(collect, nullptr);
    EXPECT_EQ(missing.size(), 3U);
    for (const uint32_t ip : {stay, left, late})
        known.forget(kBridge, ip);
}

} // namespace
