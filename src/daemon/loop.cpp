// One turn of the loop: select on every descriptor there is (the sockets,
// the recheck pipe, the children's ends and their output), with the
// soonest deadline of a subsystem or a child's bound as its timeout, and
// the stop signals let in for the wait alone; then each readable source in
// a fixed order, the children, the deliveries, the TC changes that waited,
// the station changes and the state file, each with the time it is served
// at. No child is waited for anywhere else.
#include "daemon/loop.h"

#include "bridge/bridge.h"
#include "core/child.h"
#include "core/core.h"
#include "core/platform.h"
#include "daemon/state.h"
#include "neigh/route.h"
#include "notify/notify.h"
#include "notify/outbox.h"
#include "ppa/ctrlwatch.h"
#include "ppa/group.h"
#include "ppa/socket.h"
#include "ppa/tcqueue.h"

#include <algorithm>
#include <array>
#include <sys/select.h>

namespace {

// Without a way to learn of a child's end, the look at running children.
constexpr int64_t kLookNs = int64_t{10} * 1000 * 1000;

// The order in which the sources are served within one turn. The recheck
// pipe and the controller socket come and go, so they are asked afresh.
using LoopSources = std::array<evrelayd_source, 4>;
using LoopChildren = std::array<evrelayd_child *, kChildrenAtOnce>;

LoopSources sourcesOfTurn(const evrelayd_owners &o)
{
    return {o.group.source(), o.socket.source(), o.neighbours.source(), o.ctrlWatch.source()};
}

LoopChildren childrenOf(const evrelayd_owners &o)
{
    LoopChildren children{};
    for (size_t i = 0; i < kClientsAtOnce; ++i)
        children[i] = &o.outbox.client(i);
    children[kClientsAtOnce] = &o.neighbours.listing().child();
    children[kClientsAtOnce + 1] = &o.mesh.child();
    return children;
}

void watch(int fd, fd_set &readSet, int &top)
{
    if (fd >= 0) {
        FD_SET(fd, &readSet);
        top = std::max(top, fd);
    }
}

// The soonest moment anything wants serving at, seen at nowNs.
int64_t soonestDueNs(const LoopChildren &children, const evrelayd_owners &o, int64_t nowNs)
{
    int64_t dueNs = std::min({o.outbox.dueNs(), o.neighbours.dueNs(nowNs), o.state.dueNs()});
    for (const evrelayd_child *c : children) {
        dueNs = std::min(dueNs, c->dueNs());
        if (c->running() && evrelayd_childEndsFd() < 0)
            dueNs = std::min(dueNs, nowNs + kLookNs);
    }
    return dueNs;
}

// Waits for a descriptor or the soonest deadline. A socket the loop never
// reads is left out, or select would keep waking for it at once. A stop
// comes only here, where every structure is whole.
int waitForWork(const LoopSources &sources, const LoopChildren &children, const evrelayd_owners &o, fd_set &readSet)
{
    FD_ZERO(&readSet);
    int top = -1;
    for (const evrelayd_source &s : sources)
        watch(s.fd, readSet, top);
    watch(evrelayd_childEndsFd(), readSet, top);
    for (const evrelayd_child *c : children)
        watch(c->outputFd(), readSet, top);
    const int64_t nowNs = evrelayd_monotonicNs();
    const int64_t dueNs = soonestDueNs(children, o, nowNs);
    const int64_t leftNs = std::max<int64_t>(dueNs - nowNs, 0);
    const struct timespec timeout {
        static_cast<time_t>(leftNs / kNsPerSecond), static_cast<long>(leftNs % kNsPerSecond)
    };
    return pselect(top + 1, &readSet, nullptr, nullptr, dueNs == kNever ? nullptr : &timeout, evrelayd_waitMask());
}

// The ends are drained before the look, so that an end after it wakes the
// next wait. A wait cut short by a signal is most often cut by a child's
// end: looked at now, it costs no turn of its own.
void serveChildren(const LoopChildren &children, const fd_set &readSet, int ready)
{
    const int endsFd = evrelayd_childEndsFd();
    const bool ended = endsFd < 0 || ready < 0 || (ready > 0 && FD_ISSET(endsFd, &readSet));
    if (ended)
        evrelayd_drainChildEnds();
    for (evrelayd_child *c : children)
        c->serve(evrelayd_monotonicNs(), ended);
}

} // namespace

void evrelayd_runEventLoop(const evrelayd_owners &o)
{
    const LoopChildren children = childrenOf(o);
    for (;;) {
        fd_set readSet;
        const LoopSources sources = sourcesOfTurn(o);
        const int ready = waitForWork(sources, children, o, readSet);
        for (const evrelayd_source &s : sources) {
            if (ready > 0 && s.fd >= 0 && FD_ISSET(s.fd, &readSet))
                s.serve();
        }
        serveChildren(children, readSet, ready);
        o.outbox.serve(evrelayd_monotonicNs());
        o.tc.serve();
        o.neighbours.serve(evrelayd_monotonicNs());
        o.state.serve(evrelayd_monotonicNs());
    }
}
