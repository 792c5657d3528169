// Neighbour changes waiting for the decision chain: a fixed array, so that
// nothing is allocated, and pages stay untouched until a backlog needs them.
#include "neigh/queue.h"

#include "core/log.h"

#include <array>
#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

constexpr size_t kQueueBound = kStationQueueBound;

std::array<evrelayd_station, kQueueBound> gQueue;
size_t gHead = 0;
size_t gCount = 0;
// Changes ever queued, and their number at the last shedding: pending
// changes that superseded none of each other still do not until one more is
// queued.
size_t gQueued = 0;
size_t gShedAt = 0;

evrelayd_station &queued(size_t i)
{
    return gQueue[(gHead + i) % kQueueBound];
}

// The same address on the same interface; entries without address (the
// bridge's) are told apart by MAC.
bool sameAddress(const evrelayd_station &a, const evrelayd_station &b)
{
    if (strcmp(a.ifname, b.ifname) != 0 || strcmp(a.ip, b.ip) != 0)
        return false;
    return strcmp(a.ip, kNoAddress) != 0 || strcmp(a.mac, b.mac) == 0;
}

// Whether keeperd learns from later all it would from earlier: the same
// address on the same interface (entries without address, the bridge's, are
// told apart by MAC).
bool supersedes(const evrelayd_station &later, const evrelayd_station &earlier)
{
    if (later.ipv4 != earlier.ipv4 || later.ifindex != earlier.ifindex || later.family != earlier.family)
        return false;
    if (strcmp(later.ifname, earlier.ifname) != 0 || strcmp(later.ip, earlier.ip) != 0)
        return false;
    return strcmp(later.ip, kNoAddress) != 0 || strcmp(later.mac, earlier.mac) == 0;
}

// Keeps the pending changes that keep is true of, in order.
template <typename Keep> void keepOnly(Keep keep)
{
    size_t kept = 0;
    for (size_t i = 0; i < gCount; ++i) {
        if (keep(i)) {
            if (kept != i)
                queued(kept) = queued(i);
            ++kept;
        }
    }
    gCount = kept;
}

// Drops every pending change that a later one, or the one coming in,
// supersedes; the rest keep their order and their arrival. Only a full
// queue pays for this, and pending changes are compared with each other
// only when one came in since the last time.
void shedSuperseded(const evrelayd_station &incoming)
{
    std::array<bool, kQueueBound> superseded{};
    const bool compareAll = gShedAt != gQueued;
    gShedAt = gQueued;
    for (size_t i = 0; i < gCount; ++i) {
        superseded[i] = supersedes(incoming, queued(i));
        for (size_t j = i + 1; compareAll && j < gCount && !superseded[i]; ++j)
            superseded[i] = supersedes(queued(j), queued(i));
    }
    keepOnly([&superseded](size_t i) { return !superseded[i]; });
}

} // namespace

int evrelayd_queueStation(const evrelayd_station &st)
{
    for (size_t i = gCount; i-- > 0;) {
        const evrelayd_station &pending = queued(i);
        if (!sameAddress(pending, st))
            continue;
        // The latest word on the address: an older one of the same MAC says
        // nothing once another MAC came between.
        if (strcmp(pending.mac, st.mac) == 0 && pending.type == st.type && pending.family == st.family) {
            evrelayd_logStation(EVR_DEBUG, "Drop change equal to the pending one", st);
            return 1;
        }
        break;
    }
    if (gCount == kQueueBound)
        shedSuperseded(st);
    if (gCount == kQueueBound)
        return -1;
    queued(gCount++) = st;
    ++gQueued;
    return 0;
}

const evrelayd_station *evrelayd_headStation()
{
    return gCount == 0 ? nullptr : &queued(0);
}

size_t evrelayd_pendingCount()
{
    return gCount;
}

evrelayd_station &evrelayd_pendingStation(size_t i)
{
    return queued(i);
}

void evrelayd_popStation()
{
    if (gCount == 0)
        return;
    gHead = (gHead + 1) % kQueueBound;
    // An empty queue starts over at the first slot, so a quiet LAN keeps
    // touching the same few pages.
    if (--gCount == 0)
        gHead = 0;
}

void evrelayd_keepAddressedStations()
{
    keepOnly([](size_t i) {
        const evrelayd_station &st = queued(i);
        return st.family == AF_INET && st.type == RTM_NEWNEIGH && st.ipv4 != 0;
    });
}

void evrelayd_dropStations()
{
    gHead = 0;
    gCount = 0;
}

const evrelayd_station *evrelayd_pendingOf(int ifindex, uint32_t ipv4)
{
    // The latest: it is handled after the others.
    for (size_t i = gCount; i-- > 0;) {
        const evrelayd_station &pending = queued(i);
        if (pending.ipv4 == ipv4 && pending.ifindex == ifindex)
            return &pending;
    }
    return nullptr;
}
