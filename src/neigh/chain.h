// The decision chain: whether a queued change is reported, how, and when.
#pragma once

#include "neigh/station.h"

#include <cstdint>

class evrelayd_stationQueue;
class evrelayd_knownStations;

// Whether the chain asks the bridge's listing about the change, and when the
// change is due for the chain (monotonic nanoseconds).
bool evrelayd_needsListing(const evrelayd_station &st);
int64_t evrelayd_dueNs(const evrelayd_station &st);
// Whether the oldest pending change may be served once due: nothing kept for
// keeperd, and no notification of the same station on its way.
bool evrelayd_headMayGo(const evrelayd_stationQueue &queue);
// Asks one listing of the bridge for every pending change that needs one
// and is due at nowNs; each keeps its answers once it is read.
void evrelayd_answerDueStations(evrelayd_stationQueue &queue, int64_t nowNs);
// Whether the oldest pending change waits for a listing to be read.
bool evrelayd_headAwaitsListing(const evrelayd_stationQueue &queue);
// Runs the chain for the oldest pending change when it is due at nowNs and
// may go, once the bridge's listing has answered it when it needs one; then
// starts a mesh script that waits, once its reports are delivered and no
// change is due, or once it is overdue, and no script runs.
void evrelayd_runChain(evrelayd_stationQueue &queue, const evrelayd_knownStations &known, int64_t nowNs);
// When a mesh script that waits is overdue, kNever when none waits or one
// runs.
int64_t evrelayd_meshScriptDueNs();
