// The texts of a queued change, made from its binary MAC and address as
// libnl makes them.
#include "stations_support.h"

#include <gtest/gtest.h>

namespace {

// The texts of a change's MAC and address are nl_addr2str's, byte for byte,
// for every family, length and prefix length it may be given.
TEST(StationTexts, AsLibnlWritesThem)
{
    struct Row {
        std::vector<uint8_t> bytes;
        int family;
        unsigned prefixlen;
    };
    const std::vector<uint8_t> v6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    const std::vector<uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 10};
    const Row rows[] = {
        {{192, 168, 1, 10}, AF_INET, 32},
        {{0, 0, 0, 0}, AF_INET, 32},
        {{255, 255, 255, 255}, AF_INET, 32},
        {{10, 0, 0, 0}, AF_INET, 8},
        {v6, AF_INET6, 128},
        {mapped, AF_INET6, 128},
        {std::vector<uint8_t>(16, 0), AF_INET6, 128},
        {std::vector<uint8_t>(16, 0xff), AF_INET6, 64},
        {{}, AF_UNSPEC, 0},
        {{}, AF_UNSPEC, 8},
        {{0xab}, AF_UNSPEC, 8},
        {{1, 2, 3, 4, 5}, AF_UNSPEC, 40},
        {{0x02, 0x00, 0xab, 0xcd, 0xef, 0x01}, AF_LLC, 48},
        {std::vector<uint8_t>(16, 0xa5), AF_UNSPEC, 128},
        {std::vector<uint8_t>(16, 0xa5), AF_UNSPEC, 127},
    };
    for (const Row &r : rows) {
        struct nl_addr *addr = nl_addr_build(r.family, r.bytes.data(), r.bytes.size());
        ASSERT_NE(addr, nullptr);
        nl_addr_set_prefixlen(addr, static_cast<int>(r.prefixlen));
        char want[kStationIpSize] = {};
        nl_addr2str(addr, want, sizeof(want));
        nl_addr_put(addr);
        SCOPED_TRACE(want);
        evrelayd_address a{static_cast<uint8_t>(r.family), static_cast<uint8_t>(r.bytes.size()),
                           static_cast<uint8_t>(r.prefixlen), {}};
        std::copy(r.bytes.begin(), r.bytes.end(), a.bytes);
        char got[kStationIpSize] = {};
        evrelayd_addressText(a, got);
        EXPECT_STREQ(got, want);
        if (r.bytes.size() == kStationMacBytes) {
            char mac[kStationMacTextSize] = {};
            evrelayd_macText(r.bytes.data(), mac);
            EXPECT_STREQ(mac, want);
        }
    }
    char none[kStationIpSize] = {};
    evrelayd_addressText(kNoDestinationAddress, none);
    EXPECT_STREQ(none, kNoAddress);
}

// A neighbour message as libnl parses it, gathered: the record's texts are
// those nl_addr2str makes of libnl's own objects, for every length of
// destination the kernel may give, and more.
TEST(StationTexts, GatheredAsLibnlParsedThem)
{
    struct Row {
        int family;
        std::vector<uint8_t> dst; // empty: no destination attribute at all
    };
    const Row rows[] = {
        {AF_INET, {192, 168, 1, 10}},
        {AF_INET, {0, 0, 0, 0}},
        {AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {AF_BRIDGE, {}},
        {AF_BRIDGE, {10, 0, 0, 1}},
        {AF_INET, {1, 2, 3, 4, 5, 6}},
        {AF_INET, {7}},
    };
    for (const Row &r : rows) {
        struct nl_msg *msg = nlmsg_alloc_simple(RTM_NEWNEIGH, 0);
        ASSERT_NE(msg, nullptr);
        nlmsg_set_proto(msg, NETLINK_ROUTE);
        struct ndmsg ndm {};
        ndm.ndm_family = static_cast<uint8_t>(r.family);
        ndm.ndm_ifindex = 1;
        ndm.ndm_state = NUD_REACHABLE;
        const uint8_t lladdr[kStationMacBytes] = {0x02, 0x00, 0xab, 0xcd, 0xef, 0x0a};
        ASSERT_EQ(nlmsg_append(msg, &ndm, sizeof(ndm), NLMSG_ALIGNTO), 0);
        if (!r.dst.empty()) {
            ASSERT_EQ(nla_put(msg, NDA_DST, static_cast<int>(r.dst.size()), r.dst.data()), 0);
        }
        ASSERT_EQ(nla_put(msg, NDA_LLADDR, sizeof(lladdr), lladdr), 0);
        struct Parsed {
            std::string mac, ip, wantMac, wantIp;
            bool gathered;
        } parsed{};
        const auto gather = [](struct nl_object *obj, void *arg) {
            auto *neigh = reinterpret_cast<struct rtnl_neigh *>(obj);
            auto &p = *static_cast<Parsed *>(arg);
            FreshNeighbours fresh;
            evrelayd_interfaceNames kernel;
            evrelayd_ifnames names(kernel);
            evrelayd_station st{};
            p.gathered = evrelayd_gatherStation(neigh, RTM_NEWNEIGH, {fresh.queue, fresh.known}, names, st);
            p.mac = macText(st.mac);
            p.ip = ipText(st);
            char text[kStationIpSize] = {};
            p.wantMac = nl_addr2str(rtnl_neigh_get_lladdr(neigh), text, sizeof(text));
            struct nl_addr *dst = rtnl_neigh_get_dst(neigh);
            p.wantIp = dst != nullptr ? nl_addr2str(dst, text, sizeof(text)) : kNoAddress;
        };
        ASSERT_GE(nl_msg_parse(msg, gather, &parsed), 0);
        nlmsg_free(msg);
        SCOPED_TRACE(parsed.wantIp);
        EXPECT_TRUE(parsed.gathered);
        EXPECT_EQ(parsed.mac, parsed.wantMac);
        EXPECT_EQ(parsed.ip, parsed.wantIp);
    }
}

} // namespace
