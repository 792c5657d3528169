#include "core/core.h"

struct nlmsghdr *gpxNlMsgHdr = nullptr;
