// The listener to the generic netlink controller, which tells when the PPA
// family or its group is unregistered (the driver reloaded): the recheck
// timer is armed again then.
#pragma once

#include "core/core.h"

struct nl_msg;

// Set up once, before the group is first joined.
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
