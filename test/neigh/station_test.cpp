// The texts of a queued change, made from its binary MAC and address as
// libnl makes them.
#include "stations_support.h"

#include <netlink/addr.h>

#include <gtest/gtest.h>

namespace {

// The texts of a change's MAC and address are nl_addr2str's, byte for byte,
// for every family, length and prefix length it may be given.
TEST(StationTexts, AsLibnlWritesThem)
{
    // One address as libnl and evrelayd_addressText are both to see it; empty `bytes` make an
    // address of length zero.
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
        // nl_addr_build sets the prefix length to the full address, so the row's own value has to
        // be put in afterwards.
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
        // evrelayd_macText takes no prefix length, so its text can equal libnl's only for a full
        // one; the six-byte row has 48, which is 6 * 8.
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

} // namespace
