// Neighbour changes waiting for the decision chain, in the order of arrival.
#pragma once

#include "neigh/station.h"

#include <cstddef>
#include <cstdint>

// Far beyond any backlog of a home LAN. A full queue first sheds the changes
// that a later pending change of the same station supersedes; when that frees
// nothing, the changes a resync of the kernel's table brings back make room.
constexpr size_t kStationQueueBound = 2048;

// Queues a change; 0 when queued, 1 (with its DEBUG line) when it equals the
// latest pending change of the same address on the same interface (of the
// same MAC, for an entry without address), -1 when the queue is full even
// once superseded changes are shed.
int evrelayd_queueStation(const evrelayd_station &st);
const evrelayd_station *evrelayd_headStation();
// The pending changes in order of arrival, i below evrelayd_pendingCount().
size_t evrelayd_pendingCount();
evrelayd_station &evrelayd_pendingStation(size_t i);
// The latest pending change of a station (ipv4 not 0), null when none is
// pending.
const evrelayd_station *evrelayd_pendingOf(int ifindex, uint32_t ipv4);
void evrelayd_popStation();
void evrelayd_dropStations();
// Drops every pending change but the additions of IPv4 stations, which keep
// their place and arrival; a read of the kernel's table brings back what else
// keeperd needs.
void evrelayd_keepAddressedStations();
