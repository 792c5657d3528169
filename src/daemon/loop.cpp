// One turn of the loop: select on every source there is, with the moment the
// oldest queued station change falls due as its timeout; then each readable
// source in a fixed order, and the station changes.
#include "daemon/loop.h"

#include "core/core.h"
#include "core/platform.h"
#include "neigh/route.h"
#include "ppa/group.h"
#include "ppa/socket.h"

#include <algorithm>
#include <array>
#include <sys/select.h>

namespace {

// The order in which the sources are served within one turn. The recheck
// pipe and the controller socket come and go, so they are asked afresh.
using LoopSources = std::array<evrelayd_source, 4>;

LoopSources sourcesOfTurn()
{
    return {evrelayd_recheckSource(), evrelayd_ppaSource(), evrelayd_routeSource(), evrelayd_ctrlWatchSource()};
}

// Waits for a source or the oldest queued station change, whichever comes
// first. A socket the loop never reads is left out, or select would keep
// waking for it at once.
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
    const int waitMs = evrelayd_stationWaitMs(evrelayd_monotonicNs());
    struct timeval timeout {
        waitMs / 1000, static_cast<suseconds_t>(waitMs % 1000) * 1000
    };
    return select(top + 1, &readSet, nullptr, nullptr, waitMs < 0 ? nullptr : &timeout);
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
        evrelayd_serveStations(evrelayd_monotonicNs());
    }
}
