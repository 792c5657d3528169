// What neigh/ makes of the one station record (core/station.h): its texts,
// its lines, and the states of its listing.
#pragma once

#include "core/station.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// The IPv4 address text of a neighbour that came without destination address.
constexpr const char *kNoAddress = "0.0.0.0";
// The interface name of a neighbour whose interface has none.
constexpr const char *kUnknownIf = "Unknown";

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
