// The memory of stations: records in a hash of chains, both grown only as
// they fill, so a quiet LAN costs a few pages.
#include "neigh/known.h"

#include "bridge/bridge.h"
#include "core/core.h"
#include "core/log.h"
#include "neigh/queue.h"
#include "notify/outbox.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>

namespace {

constexpr uint32_t kNone = 0; // no record: indexes are kept one up
constexpr size_t kFirstCapacity = 64;

struct KnownStation {
    uint32_t next; // the next record of the same bucket, one up
    // The order of the last reports, one up: the oldest is forgotten first.
    uint32_t older;
    uint32_t newer;
    int ifindex;
    uint32_t ipv4;
    uint8_t mac[kStationMacBytes];
    uint8_t kind; // evrelayd_notifyKind
    bool used : 1;
    bool seen : 1;
};

KnownStation *gRecords = nullptr;
uint32_t *gBuckets = nullptr; // half as many as records, a power of two
size_t gCapacity = 0;
size_t gHighWater = 0; // records ever used
size_t gCount = 0;
uint32_t gFree = kNone; // records given back, chained through next
uint32_t gOldest = kNone;
uint32_t gNewest = kNone;
bool gMarking EVR_IN_DATA = false; // a resync runs: a station reported counts as seen
unsigned gChanges = 0;

// The names stations were reported with, by interface index: a LAN has a
// few interfaces, so a few names serve every station.
struct KnownIfname {
    int ifindex;
    char name[16];
};
std::array<KnownIfname, kKnownIfnames> gIfnames;
size_t gIfnamesNext = 0;

void rememberIfname(int ifindex, const char *name)
{
    for (KnownIfname &k : gIfnames) {
        if (k.name[0] != '\0' && k.ifindex == ifindex) {
            gChanges += strncmp(k.name, name, sizeof(k.name)) != 0 ? 1 : 0;
            snprintf(k.name, sizeof(k.name), "%s", name);
            return;
        }
    }
    ++gChanges;
    KnownIfname &k = gIfnames[gIfnamesNext];
    gIfnamesNext = (gIfnamesNext + 1) % kKnownIfnames;
    k.ifindex = ifindex;
    snprintf(k.name, sizeof(k.name), "%s", name);
}

const char *ifnameOf(int ifindex)
{
    for (const KnownIfname &k : gIfnames) {
        if (k.name[0] != '\0' && k.ifindex == ifindex)
            return k.name;
    }
    return nullptr;
}

uint32_t bucketOf(int ifindex, uint32_t ipv4)
{
    uint32_t h = ipv4 * 2654435761U ^ static_cast<uint32_t>(ifindex) * 40503U;
    h ^= h >> 15;
    return h & static_cast<uint32_t>(gCapacity / 2 - 1);
}

void link(uint32_t i)
{
    KnownStation &k = gRecords[i];
    uint32_t &head = gBuckets[bucketOf(k.ifindex, k.ipv4)];
    k.next = head;
    head = i + 1;
}

// Twice the room, the buckets made afresh; false when memory is short.
bool grow()
{
    const size_t capacity = gCapacity == 0 ? kFirstCapacity : gCapacity * 2;
    auto *records = static_cast<KnownStation *>(realloc(gRecords, capacity * sizeof(KnownStation)));
    if (records == nullptr)
        return false;
    gRecords = records;
    auto *buckets = static_cast<uint32_t *>(calloc(capacity / 2, sizeof(uint32_t)));
    if (buckets == nullptr)
        return false;
    free(gBuckets);
    gBuckets = buckets;
    gCapacity = capacity;
    for (uint32_t i = 0; i < gHighWater; ++i) {
        if (gRecords[i].used)
            link(i);
    }
    return true;
}

uint32_t findKnown(int ifindex, uint32_t ipv4)
{
    if (gCapacity == 0)
        return kNone;
    for (uint32_t at = gBuckets[bucketOf(ifindex, ipv4)]; at != kNone; at = gRecords[at - 1].next) {
        const KnownStation &k = gRecords[at - 1];
        if (k.ifindex == ifindex && k.ipv4 == ipv4)
            return at;
    }
    return kNone;
}

// Takes the record out of the order of reports.
void unorder(uint32_t at)
{
    KnownStation &k = gRecords[at - 1];
    (k.older == kNone ? gOldest : gRecords[k.older - 1].newer) = k.newer;
    (k.newer == kNone ? gNewest : gRecords[k.newer - 1].older) = k.older;
}

// The record reported last.
void orderNewest(uint32_t at)
{
    KnownStation &k = gRecords[at - 1];
    k.older = gNewest;
    k.newer = kNone;
    (gNewest == kNone ? gOldest : gRecords[gNewest - 1].newer) = at;
    gNewest = at;
}

void unlink(uint32_t at)
{
    unorder(at);
    KnownStation &k = gRecords[at - 1];
    for (uint32_t *p = &gBuckets[bucketOf(k.ifindex, k.ipv4)]; *p != kNone; p = &gRecords[*p - 1].next) {
        if (*p == at) {
            *p = k.next;
            break;
        }
    }
    k.used = false;
    k.next = gFree;
    gFree = at;
    --gCount;
    ++gChanges;
}

// The one reported longest ago, forgotten with a line.
void forgetOldest(size_t bound)
{
    const uint32_t oldest = gOldest;
    if (oldest == kNone)
        return;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &gRecords[oldest - 1].ipv4, ip, sizeof(ip));
    char mac[kStationMacTextSize] = {};
    evrelayd_macText(gRecords[oldest - 1].mac, mac);
    evrelayd_log(EVR_INFO, AS_FORGET_OLDEST, "More than %d stations known, forget IP [%s] MAC [%s] \n",
                 static_cast<int>(bound), ip, mac);
    unlink(oldest);
}

// A free record, one up; kNone when none can be had.
uint32_t takeRecord()
{
    const size_t bound = evrelayd_knownStationBound();
    if (gCount >= bound)
        forgetOldest(bound);
    if (gFree != kNone) {
        const uint32_t at = gFree;
        gFree = gRecords[at - 1].next;
        return at;
    }
    if (gHighWater == gCapacity && !grow())
        return kNone;
    return static_cast<uint32_t>(++gHighWater);
}

} // namespace

size_t evrelayd_knownStationBound()
{
    struct in_addr mask {};
    if (inet_aton(OTL_bridge_netmask, &mask) == 0)
        return kKnownStationMin;
    const int hostBits = 32 - __builtin_popcount(mask.s_addr);
    const size_t hosts = hostBits >= 31 ? kKnownStationMax : size_t{1} << hostBits;
    return hosts < kKnownStationMin ? kKnownStationMin : hosts > kKnownStationMax ? kKnownStationMax : hosts;
}

const uint8_t *evrelayd_knownMac(int ifindex, uint32_t ipv4)
{
    // A pending change is handled before the one asking, so it is the newer word.
    const evrelayd_station *pending = evrelayd_pendingOf(ifindex, ipv4);
    if (pending != nullptr)
        return pending->mac;
    const evrelayd_notifyStation *outgoing = evrelayd_outgoingStation(ifindex, ipv4);
    if (outgoing != nullptr)
        return outgoing->mac;
    const uint32_t at = findKnown(ifindex, ipv4);
    return at == kNone ? nullptr : gRecords[at - 1].mac;
}

const char *evrelayd_knownIfname(int ifindex, uint32_t ipv4)
{
    const evrelayd_station *pending = evrelayd_pendingOf(ifindex, ipv4);
    if (pending != nullptr && strcmp(pending->ifname, kUnknownIf) != 0)
        return pending->ifname;
    const evrelayd_notifyStation *outgoing = evrelayd_outgoingStation(ifindex, ipv4);
    if (outgoing != nullptr)
        return outgoing->ifname;
    return findKnown(ifindex, ipv4) == kNone ? nullptr : ifnameOf(ifindex);
}

int evrelayd_knownKind(int ifindex, uint32_t ipv4)
{
    const uint32_t at = findKnown(ifindex, ipv4);
    return at == kNone ? -1 : gRecords[at - 1].kind;
}

bool evrelayd_knownAs(int ifindex, uint32_t ipv4, const uint8_t *mac)
{
    const uint32_t at = findKnown(ifindex, ipv4);
    return at != kNone && evrelayd_sameBytes(gRecords[at - 1].mac, mac, kStationMacBytes);
}

void evrelayd_learnDeliveries()
{
    evrelayd_notifyStation told{};
    while (evrelayd_takeDelivered(told)) {
        if (told.ipv4 == 0)
            continue;
        if (told.type == RTM_NEWNEIGH)
            evrelayd_rememberStation(told.ifindex, told.ipv4, told.mac, told.kind, told.ifname);
        else
            evrelayd_forgetStation(told.ifindex, told.ipv4);
    }
}

void evrelayd_rememberStation(int ifindex, uint32_t ipv4, const uint8_t *mac, evrelayd_notifyKind kind,
                              const char *ifname)
{
    if (strcmp(ifname, kUnknownIf) != 0)
        rememberIfname(ifindex, ifname);
    uint32_t at = findKnown(ifindex, ipv4);
    const bool fresh = at == kNone;
    if (fresh) {
        at = takeRecord();
        if (at == kNone) {
            char text[kStationMacTextSize] = {};
            evrelayd_macText(mac, text);
            evrelayd_log(EVR_ERROR, AS_REMEMBER_STATION, "Out of memory, station MAC [%s] not remembered\n", text);
            return;
        }
        gRecords[at - 1] = KnownStation{kNone, kNone, kNone, ifindex, ipv4, {}, 0, true, false};
        link(at - 1);
        ++gCount;
    } else {
        unorder(at);
    }
    orderNewest(at);
    KnownStation &k = gRecords[at - 1];
    gChanges += fresh || k.kind != kind || !evrelayd_sameBytes(k.mac, mac, sizeof(k.mac)) ? 1 : 0;
    k.kind = static_cast<uint8_t>(kind);
    memcpy(k.mac, mac, sizeof(k.mac));
    k.seen = k.seen || gMarking;
}

void evrelayd_forgetStation(int ifindex, uint32_t ipv4)
{
    const uint32_t at = findKnown(ifindex, ipv4);
    if (at != kNone)
        unlink(at);
}

void evrelayd_beginKnownMarks()
{
    for (uint32_t i = 0; i < gHighWater; ++i)
        gRecords[i].seen = false;
    gMarking = true;
}

void evrelayd_markKnownSeen(int ifindex, uint32_t ipv4)
{
    const uint32_t at = findKnown(ifindex, ipv4);
    if (at != kNone)
        gRecords[at - 1].seen = true;
}

void evrelayd_forEachUnseenKnown(void (*fn)(int ifindex, uint32_t ipv4, const uint8_t *mac, void *arg), void *arg)
{
    for (uint32_t i = 0; i < gHighWater; ++i) {
        KnownStation &k = gRecords[i];
        if (fn != nullptr && k.used && !k.seen)
            fn(k.ifindex, k.ipv4, k.mac, arg);
        k.seen = false;
    }
    gMarking = false;
}

unsigned evrelayd_knownChanges()
{
    return gChanges;
}

size_t evrelayd_knownCount()
{
    return gCount;
}

void evrelayd_forEachKnown(void (*fn)(int ifindex, uint32_t ipv4, const uint8_t *mac, int kind, void *arg),
                           void *arg)
{
    for (uint32_t at = gOldest; at != kNone; at = gRecords[at - 1].newer) {
        const KnownStation &k = gRecords[at - 1];
        fn(k.ifindex, k.ipv4, k.mac, k.kind, arg);
    }
}

void evrelayd_forEachKnownIfname(void (*fn)(int ifindex, const char *name, void *arg), void *arg)
{
    for (const KnownIfname &k : gIfnames) {
        if (k.name[0] != '\0')
            fn(k.ifindex, k.name, arg);
    }
}
