// One turn of the loop: select on every source there is, with the moment the
// deliveries, the oldest queued station change or the state file want
// serving as its timeout, and the stop signals let in for the wait alone;
// then each readable source in a fixed order, the deliveries, the TC
// changes that waited, the station changes and the state file.
#include "daemon/loop.h"

#include "core/core.h"
#include "core/platform.h"
#include "daemon/state.h"
#include "neigh/route.h"
#include "notify/outbox.h"
#include "ppa/ctrlwatch.h"
#include "ppa/recheck.h"
#include "ppa/socket.h"
#include "ppa/tcqueue.h"

#include <algorithm>
#include <array>
#include <sys/select.h>

namespace {

// The order in which the sources are served within one turn. The recheck
// pipe and the controller socket come and go, so they are asked afresh.
using LoopSources = std::array<evrelayd_source, 5>;

// A child's end only wakes the loop: the deliveries look at every client.
evrelayd_source childEndsSource()
{
    return {evrelayd_childEndsFd(), evrelayd_drainChildEnds};
}

LoopSources sourcesOfTurn()
{
    return {evrelayd_recheckSource(), evrelayd_ppaSource(), evrelayd_routeSource(), evrelayd_ctrlWatchSource(),
            childEndsSource()};
}

int soonerMs(int a, int b)
{
    return a < 0 ? b : b < 0 ? a : std::min(a, b);
}

// Waits for a source, the oldest queued station change or the state file,
// whichever comes first. A socket the loop never reads is left out, or
// select would keep waking for it at once. A stop comes only here (or in
// a wait for a child), where every structure is whole.
int waitForWork(const LoopSources &sources, fd_set &readSet)
{
    FD_ZERO(&readSet);
    int top = -1;
    for (const evrelayd_source &s : sources) {
        if (s.fd >= 0) {
            FD_SET(s.fd, &readSet);
            top = std::max(top, s.fd);
        }
    }
    const int64_t nowNs = evrelayd_monotonicNs();
    const int waitMs = soonerMs(soonerMs(evrelayd_deliveryWaitMs(nowNs), evrelayd_stationWaitMs(nowNs)),
                                evrelayd_stateWaitMs(nowNs));
    const struct timespec timeout {
        waitMs / 1000, (waitMs % 1000) * 1000000L
    };
    return pselect(top + 1, &readSet, nullptr, nullptr, waitMs < 0 ? nullptr : &timeout, evrelayd_waitMask());
}

} // namespace

void evrelayd_runEventLoop()
{
    for (;;) {
        fd_set readSet;
        const LoopSources sources = sourcesOfTurn();
        if (waitForWork(sources, readSet) > 0) {
            for (const evrelayd_source &s : sources) {
                if (s.fd >= 0 && FD_ISSET(s.fd, &readSet))
                    s.serve();
            }
        }
        evrelayd_serveDeliveries(evrelayd_monotonicNs());
        evrelayd_serveTcChanges();
        evrelayd_serveStations(evrelayd_monotonicNs());
        evrelayd_serveState(evrelayd_monotonicNs());
    }
}
