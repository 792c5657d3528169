// Neighbour changes waiting for the decision chain, and the stations that
// were reported as present. Both are fixed arrays: nothing is allocated, and
// pages stay untouched until a backlog or a station needs them.
#include "core/log.h"
#include "neigh/neigh.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kQueueBound = kStationQueueBound;
constexpr size_t kKnownBound = kKnownStationBound;

std::array<evrelayd_station, kQueueBound> gQueue;
size_t gHead = 0;
size_t gCount = 0;

struct KnownStation {
    bool used;
    bool seen;
    int ifindex;
    uint32_t ipv4;
    uint32_t age; // order of the last report: the smallest is forgotten first
    evrelayd_notifyKind kind;
    char mac[kStationMacSize];
};

std::array<KnownStation, kKnownBound> gKnown;
uint32_t gKnownClock = 0;

evrelayd_station &queued(size_t i)
{
    return gQueue[(gHead + i) % kQueueBound];
}

bool sameStation(const evrelayd_station &a, const evrelayd_station &b)
{
    return strcmp(a.mac, b.mac) == 0 && strcmp(a.ifname, b.ifname) == 0 && strcmp(a.ip, b.ip) == 0;
}

KnownStation *findKnown(int ifindex, uint32_t ipv4)
{
    for (KnownStation &k : gKnown) {
        if (k.used && k.ifindex == ifindex && k.ipv4 == ipv4)
            return &k;
    }
    return nullptr;
}

// A free slot, or the one reported longest ago, forgotten with a line.
KnownStation &freeKnown()
{
    KnownStation *oldest = &gKnown[0];
    for (KnownStation &k : gKnown) {
        if (!k.used)
            return k;
        if (k.age < oldest->age)
            oldest = &k;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &oldest->ipv4, ip, sizeof(ip));
    evrelayd_log(EVR_INFO, "evrelayd{%s, %d}:More than %d stations known, forget IP [%s] MAC [%s] \n",
                 static_cast<int>(kKnownBound), ip, oldest->mac);
    return *oldest;
}

} // namespace

int evrelayd_queueStation(const evrelayd_station &st)
{
    for (size_t i = gCount; i-- > 0;) {
        const evrelayd_station &pending = queued(i);
        if (!sameStation(pending, st))
            continue;
        if (pending.type == st.type && pending.family == st.family)
            return 1;
        break;
    }
    if (gCount == kQueueBound)
        return -1;
    queued(gCount++) = st;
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

void evrelayd_dropStations()
{
    gHead = 0;
    gCount = 0;
}

const char *evrelayd_knownMac(int ifindex, uint32_t ipv4)
{
    // A pending change is handled before the one asking, so it is the newer word.
    for (size_t i = gCount; i-- > 0;) {
        const evrelayd_station &pending = queued(i);
        if (pending.ipv4 == ipv4 && pending.ifindex == ifindex)
            return pending.mac;
    }
    const KnownStation *k = findKnown(ifindex, ipv4);
    return k == nullptr ? nullptr : k->mac;
}

int evrelayd_knownKind(int ifindex, uint32_t ipv4)
{
    const KnownStation *k = findKnown(ifindex, ipv4);
    return k == nullptr ? -1 : k->kind;
}

void evrelayd_rememberStation(int ifindex, uint32_t ipv4, const char *mac, evrelayd_notifyKind kind)
{
    KnownStation *k = findKnown(ifindex, ipv4);
    if (k == nullptr) {
        k = &freeKnown();
        *k = KnownStation{true, false, ifindex, ipv4, 0, kind, {}};
    }
    k->age = ++gKnownClock;
    k->kind = kind;
    snprintf(k->mac, sizeof(k->mac), "%s", mac);
}

void evrelayd_forgetStation(int ifindex, uint32_t ipv4)
{
    KnownStation *k = findKnown(ifindex, ipv4);
    if (k != nullptr)
        *k = KnownStation{};
}

void evrelayd_markKnownSeen(int ifindex, uint32_t ipv4)
{
    KnownStation *k = findKnown(ifindex, ipv4);
    if (k != nullptr)
        k->seen = true;
}

void evrelayd_forEachUnseenKnown(void (*fn)(int ifindex, uint32_t ipv4, const char *mac))
{
    for (KnownStation &k : gKnown) {
        if (fn != nullptr && k.used && !k.seen)
            fn(k.ifindex, k.ipv4, k.mac);
        k.seen = false;
    }
}
