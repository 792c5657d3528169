// The decision chain: whether a queued change is reported, how, and when.
#pragma once

#include "neigh/station.h"

#include <cstdint>

class evrelayd_stationQueue;
class evrelayd_knownStations;
class evrelayd_outbox;
class evrelayd_meshScript;
class evrelayd_bridgeListing;

// Whether the chain asks the bridge's listing about the change, and when the
// change is due for the chain (monotonic nanoseconds).
bool evrelayd_needsListing(const evrelayd_station &st);
int64_t evrelayd_dueNs(const evrelayd_station &st);
// Asks one listing of the bridge for every pending change that needs one
// and is due at nowNs; each keeps its answers once it is read.
void evrelayd_answerDueStations(evrelayd_stationQueue &queue, evrelayd_bridgeListing &listing, int64_t nowNs);
// What the chain works with: the queue of changes, the memory of stations,
// the notifications on their way and the mesh helper script.
struct evrelayd_chainOwners {
    evrelayd_stationQueue &queue;
    const evrelayd_knownStations &known;
    evrelayd_outbox &outbox;
    evrelayd_meshScript &mesh;
    evrelayd_bridgeListing &listing;
};
// When the oldest change that may go once due is due, or the mesh script
// put off, kNever for none: the others wait for a child's end or a
// delivery, which wake the loop.
int64_t evrelayd_chainDueNs(const evrelayd_chainOwners &o);
// Runs the chain for the oldest pending change that is due at nowNs and may
// go, once the bridge's listing has answered it when it needs one: a change
// whose station has a notification on its way waits, and so do the later
// ones of its station, while those of others go; then starts a mesh script
// that waits, once its reports are delivered and no change is due, or once
// it is overdue, and no script runs.
void evrelayd_runChain(const evrelayd_chainOwners &o, int64_t nowNs);
