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

// Start-up's steps, in its order.
bool evrelayd_routeAlloc();
void evrelayd_routeFree();
void evrelayd_routeConfigure();
// With a receive buffer for bursts; 0 or -1 after main's lines.
int evrelayd_routeConnect();
// Never read when it fails, after main's CRITICAL line.
void evrelayd_routeSetNonblocking();
// Joins the six groups, then reports the stations that are there already.
void evrelayd_routeJoin();

// Its descriptor, and the drain of every message it holds.
evrelayd_source evrelayd_routeSource();
// When the station changes want serving next, kNever for none (a change
// that waits for a child wakes the loop by the child's end).
int64_t evrelayd_stationDueNs(int64_t nowNs);
// What keeperd was told learnt, a resync when one is due, then one change.
void evrelayd_serveStations(int64_t nowNs);
