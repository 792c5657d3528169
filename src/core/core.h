// What the daemon core shares with the subsystems.
#pragma once

#include <cstdint>

struct nl_msg;
struct nl_sock;
struct nlmsghdr;

// Header of the message being handled; set by each netlink callback on entry
// and valid only during that callback.
extern struct nlmsghdr *gpxNlMsgHdr;

// NL_CB_MSG_IN callback: NL_SKIP (with a WARNING line at most once a second)
// for a message whose datagram did not come from the kernel, else NL_OK.
int evrelayd_checkSender(struct nl_msg *msg, void *arg);
// Registers evrelayd_checkSender on sock, ahead of its valid callback.
void evrelayd_believeKernelOnly(struct nl_sock *sock);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed.
void evrelayd_openStdDescriptors();
// A console write into a broken pipe fails with EPIPE instead of ending us.
void evrelayd_quietSigpipe();

constexpr int64_t kNsPerSecond = 1000000000;
// Now on the monotonic clock, in nanoseconds.
int64_t evrelayd_monotonicNs();
