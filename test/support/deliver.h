// The deliveries served as the daemon's loop serves them, for the unit tests
// that send notifications through real clients.
#pragma once

#include "children.h"
#include "core/platform.h"
#include "notify/outbox.h"
#include "ppa/tcqueue.h"

#include <poll.h>

// Until no client runs and nothing is kept or waits: every client started
// has ended and been looked at, and the TC changes of tc (if any) have gone.
inline void serveUntilDelivered(evrelayd_outbox &outbox, evrelayd_tcQueue *tc = nullptr)
{
    for (;;) {
        serveDeliveriesAndClients(outbox, evrelayd_monotonicNs());
        if (tc != nullptr)
            tc->serve();
        if (outbox.idle())
            return;
        struct pollfd ends {
            evrelayd_childEndsFd(), POLLIN, 0
        };
        (void)poll(&ends, 1, 1000);
        evrelayd_drainChildEnds();
    }
}
