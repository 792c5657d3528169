// Membership of the PPA driver's multicast group: joined at start, and
// joined again by the recheck timer while the group is missing, at start or
// after the controller told that the driver went away.
#pragma once

#include "core/core.h"

#include <ctime>

struct nl_msg;
struct nl_sock;

// Recheck timer of the PPA group, armed when the group is missing at start.
extern timer_t gTimerId;
// The set-up; its messages name main. Run again whenever the group goes away.
void evrelayd_setupRecheckTimer();
// The pipe that the timer's signal writes to (-1 while no timer runs), and
// the expiry's work once it is readable.
evrelayd_source evrelayd_recheckSource();
// The work of one expiry: resolve the group, join it, delete the timer.
void evrelayd_mcastChkHandler();

// Listener to the generic netlink controller, which tells when the PPA family
// or its group is unregistered; set up once before the group is first joined.
void evrelayd_setupCtrlWatch();
// Its descriptor (-1 when it could not be set up) and its serving.
evrelayd_source evrelayd_ctrlWatchSource();
// Its valid-message callback: arms the recheck timer when the group went away.
int evrelayd_parseCtrlEvent(struct nl_msg *msg, void *arg);

enum evrelayd_ctrlEvent : int {
    EVR_CTRL_OTHER = 0,       // not about the PPA family going away
    EVR_CTRL_FAMILY_GONE = 1, // the family was unregistered
    EVR_CTRL_GROUP_GONE = 2,  // its group was unregistered
};
// What a message from the controller tells of the PPA family.
int evrelayd_ppaFamilyGone(struct nl_msg *msg);
