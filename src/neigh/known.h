// The stations reported as present, by interface index and IPv4 address, so
// that a deletion without link-layer address can still be reported, with the
// MAC and the kind the station had, and a resync can tell who left.
#pragma once

#include "neigh/station.h"
#include "notify/notify.h"

#include <array>
#include <cstddef>
#include <cstdint>

// As many are remembered as br-lan's subnet has addresses, within these
// bounds; beyond that the one reported longest ago is forgotten.
constexpr size_t kKnownStationMin = 1024;
constexpr size_t kKnownStationMax = 65536;
// The most names the memory keeps: a LAN has a few interfaces.
constexpr size_t kKnownIfnames = 8;

// Records in a hash of chains, both grown only as they fill, so a quiet LAN
// costs a few pages. keeperd knows what it was told, and only that: the
// memory learns a notification once it is delivered.
class evrelayd_outbox;

class evrelayd_knownStations {
public:
    constexpr explicit evrelayd_knownStations(const evrelayd_outbox &outbox) : outbox_(outbox) {}
    ~evrelayd_knownStations();
    evrelayd_knownStations(const evrelayd_knownStations &) = delete;
    evrelayd_knownStations &operator=(const evrelayd_knownStations &) = delete;

    static size_t bound();

    // What keeperd was last told of the station, or is being told: the
    // record of its notification on its way, else the memory's (its MAC,
    // kind and interface name, empty when it was told with none); false for
    // a station never told.
    bool toldOf(int ifindex, uint32_t ipv4, evrelayd_station &record) const;
    // Whether it was last reported present with this MAC.
    bool knownAs(int ifindex, uint32_t ipv4, const uint8_t *mac) const;
    // Takes a station notification keeperd was told.
    void learn(const evrelayd_station &told);
    void remember(int ifindex, uint32_t ipv4, const uint8_t *mac, evrelayd_notifyKind kind, const char *ifname);
    void forget(int ifindex, uint32_t ipv4);

    // Clears the marks of a resync's start; until its end a station reported
    // counts as seen too, being in the table after the read passed it maybe.
    void beginMarks();
    // Marks a station as still in the kernel's table during a resync.
    void markSeen(int ifindex, uint32_t ipv4);
    // Calls fn (unless null) with arg for every known station not marked
    // since the last call, then clears the marks: the resync's end.
    void forEachUnseen(void (*fn)(int ifindex, uint32_t ipv4, const uint8_t *mac, void *arg), void *arg);

    // What the state file keeps of the memory. The count of its changes (it
    // only grows; a station reported again as it was is none), how many it
    // holds, and every station in the order of their reports, the oldest
    // first, with the names of their interfaces. Safe in a signal handler
    // that interrupts no change of the memory.
    unsigned changes() const { return changes_; }
    size_t count() const { return count_; }
    void forEach(void (*fn)(int ifindex, uint32_t ipv4, const uint8_t *mac, int kind, void *arg), void *arg) const;
    void forEachIfname(void (*fn)(int ifindex, const char *name, void *arg), void *arg) const;

private:
    const evrelayd_outbox &outbox_;
    struct Record;
    // The names stations were reported with, by interface index: a LAN has
    // a few interfaces, so a few names serve every station.
    struct Ifname {
        int ifindex;
        char name[kStationIfnameSize];
    };

    void rememberIfname(int ifindex, const char *name);
    const char *ifnameOf(int ifindex) const;
    uint32_t bucketOf(int ifindex, uint32_t ipv4) const;
    void link(uint32_t i);
    bool grow();
    uint32_t find(int ifindex, uint32_t ipv4) const;
    void unorder(uint32_t at);
    void orderNewest(uint32_t at);
    void unlink(uint32_t at);
    void forgetOldest(size_t bound);
    uint32_t takeRecord();

    Record *records_ = nullptr;
    uint32_t *buckets_ = nullptr; // half as many as records, a power of two
    size_t capacity_ = 0;
    size_t highWater_ = 0; // records ever used
    size_t count_ = 0;
    // Indexes are kept one up, 0 for none.
    uint32_t free_ = 0; // records given back, chained through next
    uint32_t oldest_ = 0;
    uint32_t newest_ = 0;
    bool marking_ = false; // a resync runs: a station reported counts as seen
    unsigned changes_ = 0;
    std::array<Ifname, kKnownIfnames> ifnames_{};
    size_t ifnamesNext_ = 0;
};
