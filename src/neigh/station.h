// One neighbour change as it arrived: the record that every stage of the
// neighbour events passes on, from the message to the decision chain. Its
// MAC and address are kept as the kernel gave them; their texts are made
// only for a line or a notification.
#pragma once

#include "core/gateway.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// The IPv4 address text of a neighbour that came without destination address.
constexpr const char *kNoAddress = "0.0.0.0";
// The interface name of a neighbour whose interface has none.
constexpr const char *kUnknownIf = "Unknown";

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
    uint8_t notes;     // what the kernel left out (evrelayd_stationNote bits), told when the change is handled
    // What the bridge's forwarding listing that served the change said of its MAC.
    uint8_t listing;     // evrelayd_listingState
    bool ownAddress : 1; // a line holds "yes" and the MAC
    bool wiredPort : 1;  // a line holds "eth0" and the MAC
    bool lineHit : 1;    // the line being read holds the MAC
    bool fromTable : 1;  // read from the kernel's table: nothing to wait for
};
// One cache line a queued change.
static_assert(sizeof(evrelayd_station) <= 64, "a queued change takes at most 64 bytes");

enum evrelayd_listingState : uint8_t {
    kUnlisted = 0,
    kAsked,         // due, its listing is being read
    kListed,        // answered by a listing
    kListingFailed, // its listing could not be had
};

// What the kernel left out of a change; each has its line when the change is
// handled, so that a change's lines stay together however long it waited.
enum evrelayd_stationNote : unsigned {
    kNoIfindex = 1,
    kNoIfname = 2,
    kNoDestination = 4,
};

// The texts of a change's MAC and address, as libnl's nl_addr2str writes them.
struct evrelayd_stationTexts {
    explicit evrelayd_stationTexts(const evrelayd_station &st);
    char mac[kStationMacTextSize];
    char ip[kStationIpSize];
};
void evrelayd_macText(const uint8_t *mac, char (&text)[kStationMacTextSize]);
void evrelayd_addressText(const evrelayd_address &address, char (&text)[kStationIpSize]);
// The address of a neighbour without destination: its text is kNoAddress.
constexpr evrelayd_address kNoDestinationAddress{AF_INET, 4, 32, {}};
bool evrelayd_isNoAddress(const evrelayd_address &address);

// "RTM_NEWNEIGH" or "RTM_DELNEIGH", as the lines name the type.
const char *evrelayd_typeName(int type);
// "NeighbourAdded" or "NeighbourDeleted".
const char *evrelayd_statusOf(const evrelayd_station &st);
// A line about the station, named as the object callback's: the text, then
// the station's four texts.
void evrelayd_logStation(int level, const char *text, const evrelayd_station &st);
