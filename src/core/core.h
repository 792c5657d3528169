// What the daemon core shares with every subsystem: the header of the
// message being handled, the loop's sources, the clock's unit.
#pragma once

#include <cstdint>

struct nlmsghdr;

// For a small variable that start-up or the idle loop writes: kept in .data,
// on the page the loader writes anyway. In .bss the large static buffers
// (the station queue's) would leave it on a page of its own, which its first
// write makes dirty for good.
#define EVR_IN_DATA __attribute__((section(".data")))

// Header of the message being handled; set by each netlink callback on entry
// and valid only during that callback.
extern struct nlmsghdr *gpxNlMsgHdr;

// A descriptor the event loop waits for, and what serves it once readable;
// fd -1 while there is none (or it is never to be read).
struct evrelayd_source {
    int fd;
    void (*serve)();
};

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNever = INT64_MAX; // no deadline
