// The daemon's children looked after as the loop does it, for the unit
// tests: with the stand-in, or with real children waited for in a select
// that lets the stops in, as the loop's wait does.
#pragma once

#include "bridge/bridge.h"
#include "core/child.h"
#include "core/platform.h"
#include "notify/notify.h"
#include "notify/outbox.h"

#include <algorithm>
#include <sys/select.h>

// The children of a test's owners as the loop looks after the daemon's:
// outbox's clients, and the mesh script and the listing where given.
struct TestChildren {
    evrelayd_meshScript *mesh = nullptr;
    evrelayd_child *listing = nullptr;
};

// Every child of theirs, looked at for its end at nowNs.
inline void serveChildren(evrelayd_outbox &outbox, int64_t nowNs, TestChildren more = {})
{
    for (size_t i = 0; i < kClientsAtOnce; ++i)
        outbox.client(i).serve(nowNs, true);
    if (more.mesh != nullptr)
        more.mesh->child().serve(nowNs, true);
    if (more.listing != nullptr)
        more.listing->serve(nowNs, true);
}

// Until the real child c is over: its end or output, or its bound.
inline void awaitChild(evrelayd_child &c)
{
    while (c.running()) {
        fd_set set;
        FD_ZERO(&set);
        const int ends = evrelayd_childEndsFd();
        const int out = c.outputFd();
        FD_SET(ends, &set);
        if (out >= 0)
            FD_SET(out, &set);
        const int64_t leftNs = std::max<int64_t>(c.dueNs() - evrelayd_monotonicNs(), 0);
        const struct timespec timeout {
            static_cast<time_t>(leftNs / kNsPerSecond), static_cast<long>(leftNs % kNsPerSecond)
        };
        (void)pselect(std::max(ends, out) + 1, &set, nullptr, nullptr, &timeout, evrelayd_waitMask());
        evrelayd_drainChildEnds();
        c.serve(evrelayd_monotonicNs(), true);
    }
}

// The deliveries as one turn of the loop serves them, and the clients it
// started looked at as the next turn does (a stand-in's child ends at the
// first look).
inline void serveDeliveriesAndClients(evrelayd_outbox &outbox, int64_t nowNs, TestChildren more = {})
{
    serveChildren(outbox, nowNs, more);
    outbox.serve(nowNs);
    serveChildren(outbox, nowNs, more);
}
