// The PPA socket (generic netlink): ppa/'s own, from its allocation to its
// reading, and its one join of the driver's group, made by start-up and by
// the recheck timer. Start-up calls these in its order; the loop asks for
// the source.
#pragma once

#include "core/core.h"

struct nl_sock;

// The driver's generic netlink family and the group of its TC messages.
constexpr const char *kPpaFamily = "vrx_tc_notify";
constexpr const char *kPpaGroup = "vrx_mcgrp";

// The PPA socket, shared by start-up and the recheck timer.
extern struct nl_sock *gpxPpaSock;

// Allocates the socket into gpxPpaSock; false when it could not be.
bool evrelayd_ppaAlloc();
void evrelayd_ppaFree();
// Sequence checks off, the valid-message callback, only the kernel believed.
void evrelayd_ppaConfigure();
// Connects it (main's lines, 4 tries); 0 or -1.
int evrelayd_ppaConnect();
// Non-blocking, or never read (after main's CRITICAL line).
void evrelayd_ppaSetNonblocking();
// Whether the loop reads it.
bool evrelayd_ppaReadable();

enum evrelayd_ppaJoin : int {
    EVR_PPA_JOINED,   // with its DEBUG line
    EVR_PPA_MISSING,  // the family or its group is not registered
    EVR_PPA_REFUSED,  // the join failed, with its ERROR line
};
// Resolves the group and joins it, its lines named as func; the result of a
// resolution that failed goes to *code.
evrelayd_ppaJoin evrelayd_joinPpaGroup(const char *func, int *code);

// Its descriptor and one receive.
evrelayd_source evrelayd_ppaSource();
