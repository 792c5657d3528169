// What the daemon core shares with the subsystems.
#pragma once

#include <cstdint>
#include <ctime>

struct nl_sock;
struct nlmsghdr;

// Header of the message being handled; set by each netlink callback on entry
// and valid only during that callback.
extern struct nlmsghdr *gpxNlMsgHdr;
// The PPA (generic netlink) socket, shared by main and the recheck timer.
extern struct nl_sock *gpxPpaSock;

// Recheck timer of the PPA group, armed when the group is missing at start.
extern timer_t gTimerId;
// The set-up; its messages name main.
void evrelayd_setupRecheckTimer();
// Read end of the pipe that the timer's signal writes to, -1 while no timer runs.
int evrelayd_recheckFd();
// Called by the loop when that descriptor is readable: runs the expiry's work.
void evrelayd_serveRecheck();
// The work of one expiry: resolve the group, join it, delete the timer.
void evrelayd_mcastChkHandler();

constexpr const char *kPpaFamily = "vrx_tc_notify";
constexpr const char *kPpaGroup = "vrx_mcgrp";

constexpr int64_t kNsPerSecond = 1000000000;
// Now on the monotonic clock, in nanoseconds.
int64_t evrelayd_monotonicNs();
