// The PPA socket (generic netlink): ppa/'s own, from its allocation to its
// reading, and its one join of the driver's group, made by start-up and by
// the recheck timer. Start-up calls these in its order; the loop asks for
// the source.
#pragma once

#include "core/core.h"
#include "core/lognames.h"

// The driver's generic netlink family and the group of its TC messages.
constexpr const char *kPpaFamily = "vrx_tc_notify";
constexpr const char *kPpaGroup = "vrx_mcgrp";

// Start-up's steps, in its order.
bool evrelayd_ppaAlloc();
void evrelayd_ppaFree();
void evrelayd_ppaConfigure();
// With a receive buffer for bursts; 0 or -1 after main's lines.
int evrelayd_ppaConnect();
// Never read when it fails, after main's CRITICAL line.
void evrelayd_ppaSetNonblocking();
// Whether messages wait on it that the loop will read (a socket the loop
// never reads, its non-blocking mode failed, has none).
bool evrelayd_ppaMessagesWaiting();

enum evrelayd_ppaJoin : int {
    EVR_PPA_JOINED,   // with its DEBUG line
    EVR_PPA_MISSING,  // the family or its group is not registered
    EVR_PPA_REFUSED,  // the join failed, with its ERROR line
};
// Resolves the group and joins it, its lines under as; the result of a
// resolution that failed goes to *code.
evrelayd_ppaJoin evrelayd_joinPpaGroup(evrelayd_readerName as, int *code);

// Its descriptor, and the drain of every message it holds.
evrelayd_source evrelayd_ppaSource();
