#include "core/core.h"

#include <ctime>

struct nlmsghdr *gpxNlMsgHdr = nullptr;

int64_t evrelayd_monotonicNs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}
