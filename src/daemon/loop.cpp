// One turn of the loop: select on every enabled source, with the moment the
// oldest queued station change falls due as its timeout; then each readable
// source in a fixed order, a resync if one is due, and one due station.
#include "daemon/loop.h"

#include "core/core.h"
#include "core/log.h"
#include "neigh/neigh.h"
#include "ppa/group.h"

#include <algorithm>
#include <array>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/select.h>

namespace {

constexpr int kMaxDrain = 8192;

// A socket or pipe the loop waits for.
struct LoopSource {
    int fd;
    bool enabled; // false: never put in the read set
    void (*serve)();
};

// The order in which the sources are served within one turn.
using LoopSources = std::array<LoopSource, 4>;

evrelayd_loopSocket gRoute{};
evrelayd_loopSocket gPpa{};

void servePpa()
{
    if (nl_recvmsgs_default(gPpa.sock) == 0)
        evrelayd_logAs(EVR_DEBUG, "main", "evrelayd{%s, %d}:PPA Event Treated\n");
}

// Reads everything the routing socket holds, so the kernel never drops
// notifications while queued changes are handled. The bound only keeps an
// endless flood from starving the queue.
void serveRoute()
{
    for (int i = 0; i < kMaxDrain; i++) {
        const int rc = nl_recvmsgs_report(gRoute.sock, nl_socket_get_cb(gRoute.sock));
        if (rc == -NLE_AGAIN)
            return;
        // ENOBUFS: the kernel dropped notifications; the socket goes on working.
        if (rc == -NLE_NOMEM) {
            evrelayd_logAs(EVR_ERROR, "main",
                           "evrelayd{%s, %d}:Error %d: Route Socket receive buffer overrun, routing events were lost\n",
                           rc);
            gNeighResyncDue = true;
        }
    }
}

// The recheck pipe and the controller socket come and go; they are looked
// up afresh for every turn.
LoopSources sourcesOfTurn()
{
    const int wake = evrelayd_recheckFd();
    const int ctrl = evrelayd_ctrlWatchFd();
    return {{
        {wake, wake >= 0, evrelayd_serveRecheck},
        {nl_socket_get_fd(gPpa.sock), gPpa.readable, servePpa},
        {nl_socket_get_fd(gRoute.sock), gRoute.readable, serveRoute},
        {ctrl, ctrl >= 0, evrelayd_serveCtrlWatch},
    }};
}

// Waits for an enabled source or the oldest queued station change, whichever
// comes first. A source the loop never reads would keep select waking at once.
int waitForWork(const LoopSources &sources, fd_set &readSet)
{
    FD_ZERO(&readSet);
    int top = -1;
    for (const LoopSource &s : sources) {
        if (s.enabled) {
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

void evrelayd_runEventLoop(const evrelayd_loopSocket &route, const evrelayd_loopSocket &ppa)
{
    gRoute = route;
    gPpa = ppa;
    for (;;) {
        fd_set readSet;
        const LoopSources sources = sourcesOfTurn();
        if (waitForWork(sources, readSet) > 0) {
            for (const LoopSource &s : sources) {
                if (s.enabled && FD_ISSET(s.fd, &readSet))
                    s.serve();
            }
        }
        if (gNeighResyncDue)
            evrelayd_resyncNeighbours();
        evrelayd_serveStation(evrelayd_monotonicNs());
    }
}
