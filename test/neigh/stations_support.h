// What the tests of the station queue and the memory of stations share:
// changes made from their texts, and a fresh queue and memory per test.
#pragma once

#include "bridge/bridge.h"
#include "core/core.h"
#include "core/log.h"
#include "core/platform.h"
#include "neigh/gather.h"
#include "neigh/known.h"
#include "neigh/queue.h"
#include "neigh/route.h"
#include "station_texts.h"
#include "support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <deque>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/route/neighbour.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

constexpr int kBridge = 7;

inline evrelayd_station change(const char *mac, const char *ip, int type = RTM_NEWNEIGH, const char *ifname = "br-lan",
                        int family = AF_INET)
{
    evrelayd_station st{};
    setTexts(st, mac, ip);
    snprintf(st.ifname, sizeof(st.ifname), "%s", ifname);
    st.type = static_cast<uint8_t>(type);
    st.family = static_cast<uint8_t>(family);
    st.ifindex = kBridge;
    inet_pton(AF_INET, ip, &st.ipv4);
    st.arrivedNs = evrelayd_monotonicNs();
    return st;
}

inline evrelayd_station fromTable(evrelayd_station st)
{
    st.fromTable = true;
    return st;
}

// The bytes of a MAC text, as the memory of stations takes them.
const uint8_t *mac(const char *text)
{
    static uint8_t bytes[kStationMacBytes];
    macBytes(text, bytes);
    return bytes;
}

// The text of a station's known MAC, "" for none.
inline std::string knownMac(int ifindex, uint32_t ipv4)
{
    const uint8_t *known = evrelayd_knownMac(ifindex, ipv4);
    return known == nullptr ? "" : macText(known);
}

inline uint32_t word(const char *ip)
{
    uint32_t w = 0;
    inet_pton(AF_INET, ip, &w);
    return w;
}

// The MACs and types of the pending changes, oldest first; empties the queue.
inline std::vector<std::string> drain()
{
    std::vector<std::string> found;
    for (const evrelayd_station *st; (st = evrelayd_headStation()) != nullptr; evrelayd_popStation())
        found.push_back(macText(st->mac) + (st->type == RTM_NEWNEIGH ? "+" : "-") + st->ifname);
    return found;
}

class Stations : public ::testing::Test {
protected:
    void SetUp() override { evrelayd_dropStations(); }
    void TearDown() override
    {
        evrelayd_dropStations();
        evrelayd_forEachUnseenKnown(nullptr, nullptr);
    }
};

// Station i of many: its own MAC and address.
inline evrelayd_station nth(size_t i, const char *mac = nullptr)
{
    char own[24], ip[24];
    snprintf(own, sizeof(own), "02:00:00:00:%02zx:%02zx", (i >> 8) & 0xff, i & 0xff);
    snprintf(ip, sizeof(ip), "10.0.%zu.%zu", (i >> 8) & 0xff, i & 0xff);
    return change(mac != nullptr ? mac : own, ip);
}
