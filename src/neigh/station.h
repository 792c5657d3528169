// One neighbour change as it arrived: the record that every stage of the
// neighbour events passes on, from the message to the decision chain.
#pragma once

#include "core/gateway.h"

#include <cstdint>

// The IPv4 address text of a neighbour that came without destination address.
constexpr const char *kNoAddress = "0.0.0.0";
// The interface name of a neighbour whose interface has none.
constexpr const char *kUnknownIf = "Unknown";

struct evrelayd_station {
    char mac[kStationMacSize];
    char ifname[kStationIfnameSize];
    char ip[kStationIpSize];
    int type; // RTM_NEWNEIGH or RTM_DELNEIGH
    int family;
    int ifindex;
    uint32_t ipv4;     // the IPv4 destination as the kernel gave it; 0 for none
    int64_t arrivedNs; // on the monotonic clock
    unsigned notes;    // what the kernel left out (evrelayd_stationNote bits), told when the change is handled
    // What the bridge's forwarding listing that served the change said of its MAC.
    uint8_t listing; // evrelayd_listingState
    bool ownAddress; // a line holds "yes" and the MAC
    bool wiredPort;  // a line holds "eth0" and the MAC
    bool lineHit;    // the line being read holds the MAC
    bool fromTable;  // read from the kernel's table: nothing to wait for
};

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

// "RTM_NEWNEIGH" or "RTM_DELNEIGH", as the lines name the type.
const char *evrelayd_typeName(int type);
// "NeighbourAdded" or "NeighbourDeleted".
const char *evrelayd_statusOf(const evrelayd_station &st);
// A line about the station, named as the object callback's: the text, then
// the station's four texts.
void evrelayd_logStation(int level, const char *text, const evrelayd_station &st);
