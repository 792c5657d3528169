// Neighbour changes waiting for the decision chain, in the order of arrival.
#pragma once

#include "neigh/station.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Far beyond any backlog of a home LAN. A full queue first sheds the changes
// that a later pending change of the same station supersedes; when that frees
// nothing, the changes a resync of the kernel's table brings back make room.
constexpr size_t kStationQueueBound = 2048;

// A fixed array, so that nothing is allocated, and pages stay untouched
// until a backlog needs them: the daemon keeps its one queue in static
// storage. An index by address finds a station's pending changes without a
// scan.
class evrelayd_stationQueue {
public:
    constexpr evrelayd_stationQueue() = default;
    evrelayd_stationQueue(const evrelayd_stationQueue &) = delete;
    evrelayd_stationQueue &operator=(const evrelayd_stationQueue &) = delete;

    // Queues a change; 0 when queued, 1 (with its DEBUG line) when it equals
    // the latest pending change of the same address on the same interface
    // (of the same MAC, for an entry without address), -1 when the queue is
    // full even once superseded changes are shed.
    int queue(const evrelayd_station &st);
    const evrelayd_station *head() const { return count_ == 0 ? nullptr : &queue_[head_]; }
    // The pending changes in order of arrival, i below count(); a change
    // taken out of turn stays as a hole (taken) until it is the oldest.
    size_t count() const { return count_; }
    evrelayd_station &at(size_t i) { return queue_[slotOf(i)]; }
    // The latest pending change of a station (ipv4 not 0), null when none
    // is pending.
    const evrelayd_station *latestOf(int ifindex, uint32_t ipv4) const;
    void pop();
    // Takes the change at place, i below count(), out of the queue: the
    // oldest is popped, a later one becomes a hole that no question finds.
    void take(size_t place);
    // Drops every pending change but the additions of IPv4 stations, which
    // keep their place and arrival; a read of the kernel's table brings back
    // what else keeperd needs.
    void keepAddressed();

private:
    static constexpr size_t kBuckets = kStationQueueBound; // a power of two
    using Match = bool (*)(const evrelayd_station &pending, const evrelayd_station &key);

    size_t slotOf(size_t place) const { return (head_ + place) % kStationQueueBound; }
    const evrelayd_station *latestWhere(const evrelayd_station &key, Match match) const;
    bool superseded(size_t place) const;
    void link(size_t slot);
    void reindex(size_t count);
    template <typename Keep> void keepOnly(Keep keep);
    void shedSuperseded(const evrelayd_station &incoming);

    size_t head_ = 0;
    size_t count_ = 0;
    // How many pending changes a later one of the same station supersedes.
    size_t superseded_ = 0;
    // The index: each bucket's latest pending change, and each change's one
    // before it in its bucket (slots, one up). A link that leads to no older
    // pending change was left by a change handled since: the walk ends there.
    std::array<uint16_t, kBuckets> latest_{};
    std::array<uint16_t, kStationQueueBound> older_{};
    std::array<evrelayd_station, kStationQueueBound> queue_{};
};
