// The recheck timer of the PPA driver's multicast group: armed while the
// group is missing, at start or after the controller told that the driver
// went away, it joins the group once it is back.
#pragma once

#include "core/core.h"

#include <ctime>

extern timer_t gTimerId;
// The set-up; its messages name main. Run again whenever the group goes away.
void evrelayd_setupRecheckTimer();
// The pipe that the timer's signal writes to (-1 while no timer runs), and
// the expiry's work once it is readable.
evrelayd_source evrelayd_recheckSource();
// The work of one expiry: resolve the group, join it, delete the timer.
void evrelayd_mcastChkHandler();
