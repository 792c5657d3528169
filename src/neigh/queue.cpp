// The queue's index and its shedding.
#include "neigh/queue.h"

#include "core/log.h"

#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

uint32_t hashOf(const uint8_t *bytes, size_t len)
{
    uint32_t h = 2166136261U;
    for (size_t i = 0; i < len; ++i)
        h = (h ^ bytes[i]) * 16777619U;
    return h & (kStationQueueBound - 1);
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

} // namespace

// The latest pending change of key's bucket that match(change, key) is true
// of, or null.
inline const evrelayd_station *evrelayd_stationQueue::latestWhere(const evrelayd_station &key, Match match) const
{
    size_t before = kStationQueueBound;
    for (uint16_t at = latest_[bucketOf(key)]; at != 0; at = older_[at - 1]) {
        const size_t place = (at - 1 + kStationQueueBound - head_) % kStationQueueBound;
        if (place >= count_ || place >= before)
            return nullptr;
        before = place;
        if (!queue_[at - 1].taken && match(queue_[at - 1], key))
            return &queue_[at - 1];
    }
    return nullptr;
}

// Whether a later pending change of the same station supersedes the one
// at place.
inline bool evrelayd_stationQueue::superseded(size_t place) const
{
    const evrelayd_station &st = queue_[slotOf(place)];
    return latestWhere(st, supersedes) != &st;
}

// Takes the change in slot, the next place, into the index. The latest
// change of the same station is superseded now; older ones were already.
inline void evrelayd_stationQueue::link(size_t slot)
{
    const evrelayd_station &st = queue_[slot];
    superseded_ += latestWhere(st, supersedes) != nullptr ? 1 : 0;
    const uint32_t bucket = bucketOf(st);
    older_[slot] = latest_[bucket];
    latest_[bucket] = static_cast<uint16_t>(slot + 1);
}

// The index made afresh for the first count places.
inline void evrelayd_stationQueue::reindex(size_t count)
{
    latest_.fill(0);
    superseded_ = 0;
    for (count_ = 0; count_ < count; ++count_)
        link(slotOf(count_));
}

// Keeps the pending changes that keep is true of, in order, and makes the
// index afresh. keep(i) may ask the index of the changes from place i on.
template <typename Keep> void evrelayd_stationQueue::keepOnly(Keep keep)
{
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
        if (keep(i)) {
            if (kept != i)
                at(kept) = at(i);
            ++kept;
        }
    }
    if (kept != count_)
        reindex(kept);
}

// Drops every pending change that a later one, or the one coming in,
// supersedes; the rest keep their order and their arrival.
inline void evrelayd_stationQueue::shedSuperseded(const evrelayd_station &incoming)
{
    const evrelayd_station *replaced = latestWhere(incoming, supersedes);
    if (superseded_ == 0 && replaced == nullptr)
        return;
    keepOnly([this, replaced](size_t i) { return !at(i).taken && !superseded(i) && &at(i) != replaced; });
}

int evrelayd_stationQueue::queue(const evrelayd_station &st)
{
    // The latest word on the address: an older one of the same MAC says
    // nothing once another MAC came between.
    const evrelayd_station *latest = latestWhere(st, sameAddress);
    if (latest != nullptr && sameMac(*latest, st) && latest->type == st.type && latest->family == st.family) {
        evrelayd_logStation(EVR_DEBUG, "Drop change equal to the pending one", st);
        return 1;
    }
    if (count_ == kStationQueueBound)
        shedSuperseded(st);
    if (count_ == kStationQueueBound)
        return -1;
    const size_t slot = slotOf(count_);
    queue_[slot] = st;
    link(slot);
    ++count_;
    return 0;
}

// The holes behind the head go with it.
void evrelayd_stationQueue::pop()
{
    if (count_ == 0)
        return;
    superseded_ -= superseded(0) ? 1 : 0;
    do {
        head_ = (head_ + 1) % kStationQueueBound;
        --count_;
    } while (count_ > 0 && queue_[head_].taken);
    // An empty queue starts over at the first slot, so a quiet LAN keeps
    // touching the same few pages.
    if (count_ == 0)
        head_ = 0;
}

void evrelayd_stationQueue::take(size_t place)
{
    if (place == 0) {
        pop();
        return;
    }
    superseded_ -= superseded(place) ? 1 : 0;
    at(place).taken = true;
}

void evrelayd_stationQueue::keepAddressed()
{
    keepOnly([this](size_t i) {
        const evrelayd_station &st = at(i);
        return !st.taken && st.family == AF_INET && st.type == RTM_NEWNEIGH && st.ipv4 != 0;
    });
}

const evrelayd_station *evrelayd_stationQueue::latestOf(int ifindex, uint32_t ipv4) const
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
