// The decision chain: whether a queued change is reported, how, and when.
#pragma once

#include "neigh/station.h"
#include "notify/notify.h"

#include <cstdint>

// What the chain asks about a station and what it starts. The daemon keeps
// the real functions; a unit test installs its own for a while, member by
// member, so the chain's order and lines can be checked without a child.
struct evrelayd_stationChecks {
    uint32_t (*macIsMine)(const evrelayd_station &st);
    uint32_t (*isMcastEthaddr)(const char *mac);
    uint32_t (*ipIsLanNetwork)(const char *ip);
    uint32_t (*interfaceIsEthernet)(const evrelayd_station &st);
    void (*sendNotify)(const char *func, evrelayd_notifyKind kind, const evrelayd_notifyValues &values);
    void (*runMeshScript)();
    // The script's line, and its start put off until a run of changes ends.
    void (*logMeshScript)();
    void (*startMeshScript)();
};
extern evrelayd_stationChecks gStationChecks;

// Whether the chain asks the bridge's listing about the change, and when the
// change is due for the chain (monotonic nanoseconds).
bool evrelayd_needsListing(const evrelayd_station &st);
int64_t evrelayd_dueNs(const evrelayd_station &st);
// Reads one listing of the bridge for every pending change that needs one
// and is due at nowNs, and keeps its answers with each.
void evrelayd_answerDueStations(int64_t nowNs);
// Runs the chain for the oldest pending change when it is due at nowNs,
// reading the bridge's listing first when it needs one; then starts a mesh
// script that was put off, once no change is due or it is overdue.
void evrelayd_serveStation(int64_t nowNs);
