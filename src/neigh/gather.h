// Gathering: a neighbour message of the routing socket made into the record
// of one change.
#pragma once

#include "neigh/station.h"

#include <array>
#include <cstddef>

struct rtnl_neigh;

// Whether the neighbour's link-layer address is an Ethernet address, the
// only kind that names a station.
bool evrelayd_hasStationAddress(struct rtnl_neigh *neigh);
// The name of st's interface once the kernel has none for its index: the
// name it was told with for a known station's deletion, else none (noted).
void evrelayd_nameGoneInterface(evrelayd_station &st);
// The kernel's names of interfaces for a run of messages (a read of the
// table): each index asked once, not once a message.
class evrelayd_ifnames {
public:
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
    std::array<Name, 4> names_{};
};

// Fills st afresh for a change of the given type that arrives now, with the
// names of a run of messages if given; false (after its line) when the
// neighbour names no station.
bool evrelayd_gatherStation(struct rtnl_neigh *neigh, int type, evrelayd_station &st,
                            evrelayd_ifnames *names = nullptr);
