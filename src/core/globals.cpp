#include "core/core.h"

struct nlmsghdr *gpxNlMsgHdr = nullptr;
struct nl_sock *gpxPpaSock = nullptr;
