// The routing socket and the station changes it brings: neigh/ opens,
// configures and drains it, and serves the queue of changes. Start-up calls
// these in its order; the loop asks for the source and the queue's due time.
#pragma once

#include "core/core.h"

#include <cstdint>

struct nl_msg;
struct nl_object;

// Its valid-message callback: each neighbour change that names a station
// is gathered and queued as it arrives.
int evrelayd_parseMsg(struct nl_msg *msg, void *arg);
void evrelayd_extractObj(struct nl_object *obj, void *arg);

// Allocates the socket; false when it could not be.
bool evrelayd_routeAlloc();
void evrelayd_routeFree();
// Sequence checks off, the valid-message callback, only the kernel believed.
void evrelayd_routeConfigure();
// Connects it (main's lines, 4 tries), with a receive buffer for bursts; 0 or -1.
int evrelayd_routeConnect();
// Non-blocking, or never read (after main's CRITICAL line).
void evrelayd_routeSetNonblocking();
// Joins the six groups, then reports the stations that are there already.
void evrelayd_routeJoin();

// Its descriptor and the drain of every message it holds.
evrelayd_source evrelayd_routeSource();
// Milliseconds from nowNs until a queued change is due, -1 when none is queued.
int evrelayd_stationWaitMs(int64_t nowNs);
// A due resync, then one due change.
void evrelayd_serveStations(int64_t nowNs);
