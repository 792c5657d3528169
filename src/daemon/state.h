// What keeperd was told, kept across a stop, a crash and a respawn in the
// state file (core/statefile.h): the memory of stations (neigh/known.h)
// and the TC changes not yet delivered (ppa/tcqueue.h).
#pragma once

#include "core/statefile.h"
#include "neigh/known.h"
#include "ppa/tcqueue.h"

#include <cstdint>

// The most the file holds: the memory's names and stations, the TC changes
// queued and the one on its way.
constexpr evrelayd_stateBounds kStateBounds{kKnownIfnames, kKnownStationMax, kTcPendingBound};

// At start, before the table read: the memory filled from the file at path
// and its TC changes sent first, or one line saying why the file was not
// taken (the memory then stays empty). From then on the file follows what
// it holds.
void evrelayd_restoreState(const char *path);
// The same from a file's bytes (parsed by evrelayd_parseStateImage): its
// records checked, every one, and only then taken. Null, or why not.
const char *evrelayd_restoreStateImage(const evrelayd_stateImage &image);
// When the file wants writing, kNever for never: at most once a second
// while what it holds changes.
int64_t evrelayd_stateDueNs();
// Writes it when its time has come.
void evrelayd_serveState(int64_t nowNs);
// The write of a stop, from its signal handler: calls safe there only.
// Nothing is written before the file was read, as it would be lost.
void evrelayd_saveStateAtStop();
