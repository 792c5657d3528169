// The notifications on their way to keeperd: a few ubus clients at once,
// each station's notifications one after the other, and those keeperd could
// not be reached for kept and sent again, in the order they were made.
#pragma once

#include "core/child.h"
#include "notify/notify.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The longest notification text is 437 characters.
constexpr size_t kKeptTextSize = 512;

// The daemon makes one, in static storage; the loop serves it and looks
// after its clients.
class evrelayd_outbox {
public:
    // What keeperd took of a station notification, learnt by owner as it
    // is delivered (or left unanswered in time: keeperd has it).
    using Delivered = void (*)(void *owner, const evrelayd_station &station);

    constexpr evrelayd_outbox() = default;
    evrelayd_outbox(const evrelayd_outbox &) = delete;
    evrelayd_outbox &operator=(const evrelayd_outbox &) = delete;
    // Whom it tells, set once at start-up: all zero until then, the outbox
    // stays in .bss, and its slots take no room on flash.
    void tell(Delivered fn, void *owner)
    {
        delivered_ = fn;
        owner_ = owner;
    }

    // Whether a notification of station (null: a TC change) may go now:
    // nothing is kept, a client is free, and none of the same station (or
    // TC change) is on its way.
    bool maySend(const evrelayd_station *station) const;
    // Starts the client for the composed text; kept at once when it cannot
    // start. Only once maySend(station) holds.
    void start(evrelayd_notifyKind kind, const char *json, const evrelayd_station *station);
    // Sends a notification once more, or a kept one again, when its wait is
    // over.
    void serve(int64_t nowNs);
    // When it wants serving next, kNever for never: the clients' ends and
    // bounds are the loop's.
    int64_t dueNs() const;
    // The client of each of the kClientsAtOnce notifications on their way.
    evrelayd_child &client(size_t i) { return outgoing_[i].client; }
    // While a notification is kept, nothing made after it goes out.
    bool held() const { return outage_.on; }
    // No client running and nothing kept.
    bool idle() const;
    // Whether what keeperd was not told, a station's notification set
    // aside, is to be told anew (once each): keeperd took a notification
    // since, or 30 s have passed.
    bool takeTellAgain(int64_t nowNs);
    // The latest notification of the station on its way, else null.
    const evrelayd_station *outgoing(int ifindex, uint32_t ipv4) const;
    // Whether a TC change is on its way or kept: it is the one sent last,
    // as they go one at a time. Safe in a signal handler that interrupts no
    // change of the deliveries.
    bool tcOnItsWay() const;
    // While held, no station notification may go: the TC changes kept
    // across a restart go first.
    void holdStations(bool hold) { stationsHeld_ = hold; }
    bool stationsHeld() const { return stationsHeld_; }

    enum State : uint8_t {
        kFree,
        kRunning,
        kKept,     // keeperd could not be reached: sent again
        kOnceMore, // its call reached keeperd and failed: sent once more
    };
    struct Outgoing {
        evrelayd_outbox *box;
        State state;
        bool hasStation;
        bool retried; // sent again after it was kept
        bool failedOnce;
        evrelayd_notifyKind kind;
        uint32_t made; // order made
        int64_t startedNs;
        int64_t onceMoreNs; // the end of its wait while kOnceMore
        evrelayd_child client;
        evrelayd_station station;
        char json[kKeptTextSize];
    };

private:
    // From the first notification kept until every kept one is delivered.
    struct Outage {
        bool on;
        int64_t sinceNs;
        int64_t waitNs;
        int64_t nextTryNs;
        unsigned late; // kept, then delivered
    };

    template <typename Pred> bool any(Pred pred) const;
    void beginOutage(const evrelayd_childEnd &end, int64_t sinceNs, int64_t nowNs);
    void endOutage(int64_t nowNs);
    void told(Outgoing &o);
    void delivered(Outgoing &o);
    void failed(Outgoing &o, const evrelayd_childEnd &end, int64_t nowNs);
    void unreachable(Outgoing &o, const evrelayd_childEnd &end, int64_t nowNs);
    static void settle(void *owner, const evrelayd_childEnd &end, int64_t nowNs);
    void launch(Outgoing &o, int64_t nowNs);
    void sendOnceMore(int64_t nowNs);
    void sendKeptAgain(int64_t nowNs);

    Delivered delivered_ = nullptr;
    void *owner_ = nullptr;
    std::array<Outgoing, kClientsAtOnce> outgoing_{};
    uint32_t made_ = 0;
    Outage outage_{};
    // A station's notification was set aside: keeperd's picture of it is in
    // doubt until a delivery shows that keeperd takes notifications again,
    // or a while has passed with nothing else to show it.
    bool setAside_ = false;
    int64_t setAsideNs_ = 0;
    bool tellAgain_ = false;
    bool stationsHeld_ = false;
};
