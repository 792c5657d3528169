// Gathering: a neighbour message of the routing socket made into the record
// of one change.
#pragma once

#include "neigh/station.h"

struct rtnl_neigh;

// Whether the neighbour's link-layer address is an Ethernet address, the
// only kind that names a station.
bool evrelayd_hasStationAddress(struct rtnl_neigh *neigh);
// The name of st's interface once the kernel has none for its index: the
// name it was told with for a known station's deletion, else none (noted).
void evrelayd_nameGoneInterface(evrelayd_station &st);
// Fills st afresh for a change of the given type that arrives now; false
// (after its line) when the neighbour names no station.
bool evrelayd_gatherStation(struct rtnl_neigh *neigh, int type, evrelayd_station &st);
