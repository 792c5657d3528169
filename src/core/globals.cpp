#include "core/core.h"

// Written by every routing message.
struct nlmsghdr *gpxNlMsgHdr EVR_IN_DATA = nullptr;
