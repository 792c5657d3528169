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
#include "owners.h"
#include "station_texts.h"
#include "support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <deque>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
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


inline uint32_t word(const char *ip)
{
    uint32_t w = 0;
    inet_pton(AF_INET, ip, &w);
    return w;
}

class Stations : public ::testing::Test, protected FreshNeighbours {
protected:
    // The MACs and types of the pending changes, oldest first; empties the queue.
    std::vector<std::string> drain()
    {
        std::vector<std::string> found;
        for (const evrelayd_station *st; (st = queue.head()) != nullptr; queue.pop())
            found.push_back(macText(st->mac) + (st->type == RTM_NEWNEIGH ? "+" : "-") + st->ifname);
        return found;
    }
    // The text of the MAC a deletion of the station without one is told
    // with, "" for none.
    std::string knownMac(int ifindex, uint32_t ipv4)
    {
        evrelayd_station record{};
        return latest(ifindex, ipv4, record) ? macText(record.mac) : "";
    }
    // The kind keeperd was last told the station with, -1 for none.
    int knownKind(int ifindex, uint32_t ipv4)
    {
        evrelayd_station record{};
        return known.toldOf(ifindex, ipv4, record) ? record.kind : -1;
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
