// Gathering: a neighbour message of the routing socket made into the record
// of one change.
#pragma once

#include "core/fd.h"
#include "neigh/station.h"

#include <array>
#include <cstddef>

struct nlattr;
struct nlmsghdr;
class evrelayd_stationQueue;
class evrelayd_knownStations;

// A neighbour message as the kernel sent it: its header's fields, and its
// destination and link-layer address attributes, null where it has none.
// The attributes point into the message.
struct evrelayd_neighbour {
    int family;
    int ifindex;
    unsigned state;
    const struct nlattr *dst;
    const struct nlattr *lladdr;
};

// 0, or libnl's code for a message shorter than its header or with an
// attribute shorter than its kind (as libnl's own neighbour parser rejects).
int evrelayd_parseNeighbour(struct nlmsghdr *hdr, evrelayd_neighbour &neigh);

// Whether the neighbour's link-layer address is an Ethernet address, the
// only kind that names a station.
bool evrelayd_hasStationAddress(const evrelayd_neighbour &neigh);

// The kernel's name of an interface index, asked on one socket kept for the
// daemon's life (if_indextoname opens and closes one a call).
class evrelayd_interfaceNames {
public:
    // false when the index has no name (or no socket could be had).
    bool nameOf(int ifindex, char (&name)[kStationIfnameSize]);

private:
    evrelayd_fd sock_;
};

// The kernel's names of interfaces for a run of messages (a read of the
// table): each index asked once, not once a message.
class evrelayd_ifnames {
public:
    explicit constexpr evrelayd_ifnames(evrelayd_interfaceNames &kernel) : kernel_(&kernel) {}
    // The name of ifindex, as the kernel gave it the first time; false when
    // it has none.
    bool lookup(int ifindex, char (&name)[kStationIfnameSize]);

private:
    // No interface has index 0: a free entry.
    struct Name {
        int ifindex;
        bool named;
        char name[kStationIfnameSize];
    };
    evrelayd_interfaceNames *kernel_;
    std::array<Name, 4> names_{};
};

// Where a deletion that the kernel sends without MAC or interface name finds
// them: the station's latest pending change, else what keeperd was last told
// of it or is being told.
struct evrelayd_earlierWords {
    const evrelayd_stationQueue &pending;
    const evrelayd_knownStations &told;
    // Each asked once; false when neither knows the station.
    bool latest(int ifindex, uint32_t ipv4, evrelayd_station &record) const;
};

// The name of st's interface once the kernel has none for its index: the
// name of the earlier word on the station (if any, and it has one), else
// none (noted).
void evrelayd_nameGoneInterface(evrelayd_station &st, const evrelayd_station *earlier);

// Fills st afresh for a change of the given type that arrives now, with the
// names of a run of messages; false (after its line) when the neighbour
// names no station.
bool evrelayd_gatherStation(const evrelayd_neighbour &neigh, int type, const evrelayd_earlierWords &earlier,
                            evrelayd_ifnames &names, evrelayd_station &st);
