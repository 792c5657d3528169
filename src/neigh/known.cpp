// The memory of stations: records in a hash of chains, both grown only as
// they fill, so a quiet LAN costs a few pages.
#include "neigh/known.h"

#include "bridge/bridge.h"
#include "core/log.h"
#include "notify/outbox.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>

namespace {

constexpr uint32_t kNone = 0; // no record: indexes are kept one up
constexpr size_t kFirstCapacity = 64;

} // namespace

struct evrelayd_knownStations::Record {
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

evrelayd_knownStations::~evrelayd_knownStations()
{
    free(records_);
    free(buckets_);
}

inline void evrelayd_knownStations::rememberIfname(int ifindex, const char *name)
{
    for (Ifname &k : ifnames_) {
        if (k.name[0] != '\0' && k.ifindex == ifindex) {
            changes_ += strncmp(k.name, name, sizeof(k.name)) != 0 ? 1 : 0;
            snprintf(k.name, sizeof(k.name), "%s", name);
            return;
        }
    }
    ++changes_;
    Ifname &k = ifnames_[ifnamesNext_];
    ifnamesNext_ = (ifnamesNext_ + 1) % kKnownIfnames;
    k.ifindex = ifindex;
    snprintf(k.name, sizeof(k.name), "%s", name);
}

inline const char *evrelayd_knownStations::ifnameOf(int ifindex) const
{
    for (const Ifname &k : ifnames_) {
        if (k.name[0] != '\0' && k.ifindex == ifindex)
            return k.name;
    }
    return nullptr;
}

inline uint32_t evrelayd_knownStations::bucketOf(int ifindex, uint32_t ipv4) const
{
    uint32_t h = ipv4 * 2654435761U ^ static_cast<uint32_t>(ifindex) * 40503U;
    h ^= h >> 15;
    return h & static_cast<uint32_t>(capacity_ / 2 - 1);
}

inline void evrelayd_knownStations::link(uint32_t i)
{
    Record &k = records_[i];
    uint32_t &head = buckets_[bucketOf(k.ifindex, k.ipv4)];
    k.next = head;
    head = i + 1;
}

// Twice the room, the buckets made afresh; false when memory is short.
inline bool evrelayd_knownStations::grow()
{
    const size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    auto *records = static_cast<Record *>(realloc(records_, capacity * sizeof(Record)));
    if (records == nullptr)
        return false;
    records_ = records;
    auto *buckets = static_cast<uint32_t *>(calloc(capacity / 2, sizeof(uint32_t)));
    if (buckets == nullptr)
        return false;
    free(buckets_);
    buckets_ = buckets;
    capacity_ = capacity;
    for (uint32_t i = 0; i < highWater_; ++i) {
        if (records_[i].used)
            link(i);
    }
    return true;
}

inline uint32_t evrelayd_knownStations::find(int ifindex, uint32_t ipv4) const
{
    if (capacity_ == 0)
        return kNone;
    for (uint32_t at = buckets_[bucketOf(ifindex, ipv4)]; at != kNone; at = records_[at - 1].next) {
        const Record &k = records_[at - 1];
        if (k.ifindex == ifindex && k.ipv4 == ipv4)
            return at;
    }
    return kNone;
}

// Takes the record out of the order of reports.
inline void evrelayd_knownStations::unorder(uint32_t at)
{
    Record &k = records_[at - 1];
    (k.older == kNone ? oldest_ : records_[k.older - 1].newer) = k.newer;
    (k.newer == kNone ? newest_ : records_[k.newer - 1].older) = k.older;
}

// The record reported last.
inline void evrelayd_knownStations::orderNewest(uint32_t at)
{
    Record &k = records_[at - 1];
    k.older = newest_;
    k.newer = kNone;
    (newest_ == kNone ? oldest_ : records_[newest_ - 1].newer) = at;
    newest_ = at;
}

inline void evrelayd_knownStations::unlink(uint32_t at)
{
    unorder(at);
    Record &k = records_[at - 1];
    for (uint32_t *p = &buckets_[bucketOf(k.ifindex, k.ipv4)]; *p != kNone; p = &records_[*p - 1].next) {
        if (*p == at) {
            *p = k.next;
            break;
        }
    }
    k.used = false;
    k.next = free_;
    free_ = at;
    --count_;
    ++changes_;
}

// The one reported longest ago, forgotten with a line.
inline void evrelayd_knownStations::forgetOldest(size_t bound)
{
    const uint32_t oldest = oldest_;
    if (oldest == kNone)
        return;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &records_[oldest - 1].ipv4, ip, sizeof(ip));
    char mac[kStationMacTextSize] = {};
    evrelayd_macText(records_[oldest - 1].mac, mac);
    evrelayd_log(EVR_INFO, AS_FORGET_OLDEST, "More than %d stations known, forget IP [%s] MAC [%s] \n",
                 static_cast<int>(bound), ip, mac);
    unlink(oldest);
}

// A free record, one up; kNone when none can be had.
inline uint32_t evrelayd_knownStations::takeRecord()
{
    const size_t most = bound();
    if (count_ >= most)
        forgetOldest(most);
    if (free_ != kNone) {
        const uint32_t at = free_;
        free_ = records_[at - 1].next;
        return at;
    }
    if (highWater_ == capacity_ && !grow())
        return kNone;
    return static_cast<uint32_t>(++highWater_);
}

size_t evrelayd_knownStations::bound()
{
    if (!g_BrLanWords.maskValid)
        return kKnownStationMin;
    const int hostBits = 32 - __builtin_popcount(g_BrLanWords.netmask);
    const size_t hosts = hostBits >= 31 ? kKnownStationMax : size_t{1} << hostBits;
    return hosts < kKnownStationMin ? kKnownStationMin : hosts > kKnownStationMax ? kKnownStationMax : hosts;
}

bool evrelayd_knownStations::toldOf(int ifindex, uint32_t ipv4, evrelayd_station &record) const
{
    const evrelayd_station *outgoing = outbox_.outgoing(ifindex, ipv4);
    if (outgoing != nullptr) {
        record = *outgoing;
        return true;
    }
    const uint32_t at = find(ifindex, ipv4);
    if (at == kNone)
        return false;
    const Record &k = records_[at - 1];
    record = evrelayd_station{};
    record.type = RTM_NEWNEIGH;
    record.ifindex = ifindex;
    record.ipv4 = ipv4;
    record.kind = k.kind;
    memcpy(record.mac, k.mac, sizeof(record.mac));
    const char *name = ifnameOf(ifindex);
    if (name != nullptr)
        memcpy(record.ifname, name, sizeof(record.ifname));
    return true;
}

bool evrelayd_knownStations::knownAs(int ifindex, uint32_t ipv4, const uint8_t *mac) const
{
    const uint32_t at = find(ifindex, ipv4);
    return at != kNone && evrelayd_sameBytes(records_[at - 1].mac, mac, kStationMacBytes);
}

void evrelayd_knownStations::learn(const evrelayd_station &told)
{
    if (told.ipv4 == 0)
        return;
    if (told.type == RTM_NEWNEIGH)
        remember(told.ifindex, told.ipv4, told.mac, static_cast<evrelayd_notifyKind>(told.kind), told.ifname);
    else
        forget(told.ifindex, told.ipv4);
}

void evrelayd_knownStations::remember(int ifindex, uint32_t ipv4, const uint8_t *mac, evrelayd_notifyKind kind,
                                      const char *ifname)
{
    if (strcmp(ifname, kUnknownIf) != 0)
        rememberIfname(ifindex, ifname);
    uint32_t at = find(ifindex, ipv4);
    const bool fresh = at == kNone;
    if (fresh) {
        at = takeRecord();
        if (at == kNone) {
            char text[kStationMacTextSize] = {};
            evrelayd_macText(mac, text);
            evrelayd_log(EVR_ERROR, AS_REMEMBER_STATION, "Out of memory, station MAC [%s] not remembered\n", text);
            return;
        }
        records_[at - 1] = Record{kNone, kNone, kNone, ifindex, ipv4, {}, 0, true, false};
        link(at - 1);
        ++count_;
    } else {
        unorder(at);
    }
    orderNewest(at);
    Record &k = records_[at - 1];
    changes_ += fresh || k.kind != kind || !evrelayd_sameBytes(k.mac, mac, sizeof(k.mac)) ? 1 : 0;
    k.kind = static_cast<uint8_t>(kind);
    memcpy(k.mac, mac, sizeof(k.mac));
    k.seen = k.seen || marking_;
}

void evrelayd_knownStations::forget(int ifindex, uint32_t ipv4)
{
    const uint32_t at = find(ifindex, ipv4);
    if (at != kNone)
        unlink(at);
}

void evrelayd_knownStations::beginMarks()
{
    for (uint32_t i = 0; i < highWater_; ++i)
        records_[i].seen = false;
    marking_ = true;
}

void evrelayd_knownStations::markSeen(int ifindex, uint32_t ipv4)
{
    const uint32_t at = find(ifindex, ipv4);
    if (at != kNone)
        records_[at - 1].seen = true;
}

void evrelayd_knownStations::forEachUnseen(void (*fn)(int ifindex, uint32_t ipv4, const uint8_t *mac, void *arg),
                                           void *arg)
{
    for (uint32_t i = 0; i < highWater_; ++i) {
        Record &k = records_[i];
        if (fn != nullptr && k.used && !k.seen)
            fn(k.ifindex, k.ipv4, k.mac, arg);
        k.seen = false;
    }
    marking_ = false;
}

void evrelayd_knownStations::forEach(void (*fn)(int ifindex, uint32_t ipv4, const uint8_t *mac, int kind, void *arg),
                                     void *arg) const
{
    for (uint32_t at = oldest_; at != kNone; at = records_[at - 1].newer) {
        const Record &k = records_[at - 1];
        fn(k.ifindex, k.ipv4, k.mac, k.kind, arg);
    }
}

void evrelayd_knownStations::forEachIfname(void (*fn)(int ifindex, const char *name, void *arg), void *arg) const
{
    for (const Ifname &k : ifnames_) {
        if (k.name[0] != '\0')
            fn(k.ifindex, k.name, arg);
    }
}
