// What the daemon core shares with the subsystems.
#pragma once

#include <ctime>

struct nl_sock;
struct nlmsghdr;

// Header of the message being handled; set by each netlink callback on entry
// and valid only during that callback.
extern struct nlmsghdr *gpxNlMsgHdr;
// The PPA (generic netlink) socket, shared by main and the recheck timer.
extern struct nl_sock *gpxPpaSock;
