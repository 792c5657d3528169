// One station change, the record every stage passes on: from the kernel's
// message through the queue and the decision chain to the notification on
// its way and keeperd's memory of the station. Its MAC and address are kept
// as the kernel gave them; their texts are made only for a line or a
// notification.
#pragma once

#include "core/gateway.h"

#include <cstddef>
#include <cstdint>

// The most bytes of a destination address kept: an IPv6 address. The
// kernel's neighbour tables give 4 or 16.
constexpr size_t kAddressBytes = 16;

// A destination address as libnl gave it, with what its text needs: the
// family libnl guessed from its length, the length and the prefix length.
struct evrelayd_address {
    uint8_t family;
    uint8_t len;
    uint8_t prefixlen;
    uint8_t bytes[kAddressBytes]; // zero past len
};

struct evrelayd_station {
    int64_t arrivedNs; // on the monotonic clock
    uint32_t ipv4;     // the IPv4 destination as the kernel gave it; 0 for none
    int ifindex;
    char ifname[kStationIfnameSize];
    uint8_t mac[kStationMacBytes];
    evrelayd_address ip; // 0.0.0.0 for none
    uint8_t type;        // RTM_NEWNEIGH or RTM_DELNEIGH
    uint8_t family;
    uint8_t notes; // what the kernel left out (evrelayd_stationNote bits), told when the change is handled
    uint8_t kind;  // the notification kind it is told with, once the chain decided
    // What the bridge's forwarding listing that served the change said of its MAC.
    uint8_t listing;     // evrelayd_listingState
    bool ownAddress : 1; // a line holds "yes" and the MAC
    bool wiredPort : 1;  // a line holds "eth0" and the MAC
    bool lineHit : 1;    // the line being read holds the MAC
    bool fromTable : 1;  // read from the kernel's table: nothing to wait for
    bool taken : 1;      // handled out of turn: a hole the queue drops once it is the oldest
};

// One station, whose notifications go out one after the other: the same
// MAC, or the same IPv4 address on the same interface.
inline bool evrelayd_sameStation(const evrelayd_station &a, const evrelayd_station &b)
{
    if (evrelayd_sameBytes(a.mac, b.mac, sizeof(a.mac)))
        return true;
    return a.ipv4 != 0 && a.ipv4 == b.ipv4 && a.ifindex == b.ifindex;
}
// One cache line a queued change.
static_assert(sizeof(evrelayd_station) <= 64, "a queued change takes at most 64 bytes");
