// What the daemon core shares with the subsystems.
#pragma once

#include <cstdint>

struct nl_msg;
struct nl_sock;
struct nlmsghdr;

// For a small variable that start-up or the idle loop writes: kept in .data,
// on the page the loader writes anyway. In .bss the large static buffers
// (the station queue's) would leave it on a page of its own, which its first
// write makes dirty for good.
#define EVR_IN_DATA __attribute__((section(".data")))

// Header of the message being handled; set by each netlink callback on entry
// and valid only during that callback.
extern struct nlmsghdr *gpxNlMsgHdr;

// NL_CB_MSG_IN callback: NL_SKIP (with a WARNING line at most once a second)
// for a message whose datagram did not come from the kernel, else NL_OK.
int evrelayd_checkSender(struct nl_msg *msg, void *arg);
// Registers evrelayd_checkSender on sock, ahead of its valid callback.
void evrelayd_believeKernelOnly(struct nl_sock *sock);
// A socket of the kernel's notifications: sequence checks off, valid as its
// valid-message callback, only the kernel believed, each datagram read into
// a small buffer that grows for a larger one; 0 or a libnl code.
int evrelayd_listenTo(struct nl_sock *sock, int (*valid)(struct nl_msg *msg, void *arg));
// Has libnl build each request in a buffer of the daemon's longest (a
// request for a generic netlink family by name), not of a page.
void evrelayd_smallRequests();

// A descriptor the event loop waits for, and what serves it once readable;
// fd -1 while there is none (or it is never to be read).
struct evrelayd_source {
    int fd;
    void (*serve)();
};

// nl_connect with up to 4 tries, one straight after the other, each failure
// logged as main's; 0, or -1 after the line that start-up ends with.
int evrelayd_connectSocket(struct nl_sock *sock, int protocol);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed.
void evrelayd_openStdDescriptors();
// A console write into a broken pipe fails with EPIPE instead of ending us.
void evrelayd_quietSigpipe();

constexpr int64_t kNsPerSecond = 1000000000;
