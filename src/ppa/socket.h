// The PPA socket (generic netlink): ppa/'s own, from its allocation to its
// reading. Start-up calls these in its order; the loop asks for its
// descriptor and has it served; the group keeping (ppa/group.h) joins the
// driver's group on it.
#pragma once

#include "core/core.h"
#include "core/nlsocket.h"

class evrelayd_tcQueue;

// The driver's generic netlink family and the group of its TC messages.
constexpr const char *kPpaFamily = "vrx_tc_notify";
constexpr const char *kPpaGroup = "vrx_mcgrp";

// The PPA socket's handle: start-up's, and the recheck timer's through the
// group's join (ppa/group.h).
extern evrelayd_nlSocket gpxPpaSock;

class evrelayd_ppaSocket {
public:
    constexpr evrelayd_ppaSocket() = default;
    evrelayd_ppaSocket(const evrelayd_ppaSocket &) = delete;
    evrelayd_ppaSocket &operator=(const evrelayd_ppaSocket &) = delete;

    // Start-up's steps, in its order, of the same shape as the routing
    // socket's (neigh/route.h).
    bool alloc() { return gpxPpaSock.alloc(); }
    void free() { gpxPpaSock.close(); }
    // Its TC messages go to tc.
    void configure(evrelayd_tcQueue &tc);
    // With a receive buffer for bursts; 0 or -1 after main's lines.
    int connect();
    // Never read when it fails, after main's CRITICAL line.
    void setNonblocking();

    // Whether messages wait on it that the loop will read (a socket the
    // loop never reads, its non-blocking mode failed, has none).
    bool messagesWaiting() const;
    // Its descriptor for the loop (-1 while it is never to be read), and the
    // drain of every message it holds.
    evrelayd_source source() const { return {readable_ ? gpxPpaSock.fd() : -1, serve}; }
    static void serve();

private:
    bool readable_ = false;
};
