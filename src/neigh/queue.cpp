// Neighbour changes waiting for the decision chain: a fixed array, so that
// nothing is allocated, and pages stay untouched until a backlog needs them.
// An index by address finds a station's pending changes without a scan.
#include "neigh/queue.h"

#include "core/log.h"

#include <array>
#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

constexpr size_t kQueueBound = kStationQueueBound;
constexpr size_t kBuckets = kQueueBound; // a power of two

std::array<evrelayd_station, kQueueBound> gQueue;
size_t gHead = 0;
size_t gCount = 0;

// The index: each bucket's latest pending change, and each change's one
// before it in its bucket (slots, one up). A link that leads to no older
// pending change was left by a change handled since: the walk ends there.
std::array<uint16_t, kBuckets> gLatest;
std::array<uint16_t, kQueueBound> gOlder;
// How many pending changes a later one of the same station supersedes.
size_t gSuperseded = 0;

size_t slotOf(size_t place)
{
    return (gHead + place) % kQueueBound;
}

evrelayd_station &queued(size_t place)
{
    return gQueue[slotOf(place)];
}

uint32_t hashOf(const uint8_t *bytes, size_t len)
{
    uint32_t h = 2166136261U;
    for (size_t i = 0; i < len; ++i)
        h = (h ^ bytes[i]) * 16777619U;
    return h & (kBuckets - 1);
}

// By address, as every question asked of the index names one; entries
// without address (the bridge's) by MAC.
uint32_t bucketOf(const evrelayd_station &st)
{
    if (evrelayd_isNoAddress(st.ip))
        return hashOf(st.mac, sizeof(st.mac));
    return hashOf(st.ip.bytes, st.ip.len);
}

bool sameMac(const evrelayd_station &a, const evrelayd_station &b)
{
    return evrelayd_sameBytes(a.mac, b.mac, sizeof(a.mac));
}

// The same address on the same interface; entries without address (the
// bridge's) are told apart by MAC.
bool sameAddress(const evrelayd_station &a, const evrelayd_station &b)
{
    if (strcmp(a.ifname, b.ifname) != 0 || !evrelayd_sameBytes(&a.ip, &b.ip, sizeof(a.ip)))
        return false;
    return !evrelayd_isNoAddress(a.ip) || sameMac(a, b);
}

// Whether keeperd learns from later all it would from earlier: the same
// address on the same interface (entries without address, the bridge's, are
// told apart by MAC).
bool supersedes(const evrelayd_station &later, const evrelayd_station &earlier)
{
    if (later.ipv4 != earlier.ipv4 || later.ifindex != earlier.ifindex || later.family != earlier.family)
        return false;
    return sameAddress(later, earlier);
}

// The latest pending change of key's bucket that match(change, key) is true
// of, or null.
using Match = bool (*)(const evrelayd_station &pending, const evrelayd_station &key);
evrelayd_station *latestWhere(const evrelayd_station &key, Match match)
{
    size_t before = kQueueBound;
    for (uint16_t at = gLatest[bucketOf(key)]; at != 0; at = gOlder[at - 1]) {
        const size_t place = (at - 1 + kQueueBound - gHead) % kQueueBound;
        if (place >= gCount || place >= before)
            return nullptr;
        before = place;
        if (match(gQueue[at - 1], key))
            return &gQueue[at - 1];
    }
    return nullptr;
}

// Whether a later pending change of the same station supersedes the one
// at place.
bool superseded(size_t place)
{
    return latestWhere(queued(place), supersedes) != &queued(place);
}

// Takes the change in slot, the next place, into the index. The latest
// change of the same station is superseded now; older ones were already.
void link(size_t slot)
{
    const evrelayd_station &st = gQueue[slot];
    gSuperseded += latestWhere(st, supersedes) != nullptr ? 1 : 0;
    const uint32_t bucket = bucketOf(st);
    gOlder[slot] = gLatest[bucket];
    gLatest[bucket] = static_cast<uint16_t>(slot + 1);
}

// The index made afresh for the first count places.
void reindex(size_t count)
{
    gLatest.fill(0);
    gSuperseded = 0;
    for (gCount = 0; gCount < count; ++gCount)
        link(slotOf(gCount));
}

// Keeps the pending changes that keep is true of, in order, and makes the
// index afresh. keep(i) may ask the index of the changes from place i on.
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
    if (kept != gCount)
        reindex(kept);
}

// Drops every pending change that a later one, or the one coming in,
// supersedes; the rest keep their order and their arrival.
void shedSuperseded(const evrelayd_station &incoming)
{
    const evrelayd_station *replaced = latestWhere(incoming, supersedes);
    if (gSuperseded == 0 && replaced == nullptr)
        return;
    keepOnly([replaced](size_t i) { return !superseded(i) && &queued(i) != replaced; });
}

} // namespace

int evrelayd_queueStation(const evrelayd_station &st)
{
    // The latest word on the address: an older one of the same MAC says
    // nothing once another MAC came between.
    const evrelayd_station *latest = latestWhere(st, sameAddress);
    if (latest != nullptr && sameMac(*latest, st) && latest->type == st.type && latest->family == st.family) {
        evrelayd_logStation(EVR_DEBUG, "Drop change equal to the pending one", st);
        return 1;
    }
    if (gCount == kQueueBound)
        shedSuperseded(st);
    if (gCount == kQueueBound)
        return -1;
    const size_t slot = slotOf(gCount);
    gQueue[slot] = st;
    link(slot);
    ++gCount;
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
    gSuperseded -= superseded(0) ? 1 : 0;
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
    gSuperseded = 0;
}

const evrelayd_station *evrelayd_pendingOf(int ifindex, uint32_t ipv4)
{
    // The latest: it is handled after the others. A station's IPv4 address
    // is its destination's bytes, which its bucket is made of.
    if (ipv4 == 0)
        return nullptr;
    evrelayd_station key{};
    key.ifindex = ifindex;
    key.ipv4 = ipv4;
    key.ip = kNoDestinationAddress;
    memcpy(key.ip.bytes, &ipv4, sizeof(ipv4));
    return latestWhere(key, [](const evrelayd_station &e, const evrelayd_station &k) {
        return e.ipv4 == k.ipv4 && e.ifindex == k.ifindex;
    });
}
