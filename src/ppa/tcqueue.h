// The TC changes waiting to go to keeperd while it cannot take them: they
// go in the order they came, ahead of any station change.
#pragma once

#include "ppa/ppa.h"

#include <array>
#include <cstddef>

// Far beyond what a line flapping through a keeperd restart makes.
constexpr size_t kTcQueueBound = 16;
// The most not yet delivered: those queued and the one on its way or kept.
constexpr size_t kTcPendingBound = kTcQueueBound + 1;

class evrelayd_outbox;

class evrelayd_tcQueue {
public:
    constexpr explicit evrelayd_tcQueue(evrelayd_outbox &outbox) : outbox_(outbox) {}
    evrelayd_tcQueue(const evrelayd_tcQueue &) = delete;
    evrelayd_tcQueue &operator=(const evrelayd_tcQueue &) = delete;

    // Sends the change to keeperd now when nothing holds it back, else
    // queues it; a full queue drops its oldest change, with a line.
    void send(const evrelayd_ppaEvent &ev);
    // Sends the queued changes, as far as keeperd takes them now.
    void serve();
    // A change kept across a restart: sent as send sends it, and until
    // every one of them is delivered no station notification goes.
    void restore(const evrelayd_ppaEvent &ev);

    // What the state file keeps of them: the count of TC changes made so
    // far (it only grows), how many are not yet delivered (at most
    // kTcPendingBound), and each of them in the order they came. Safe in a
    // signal handler that interrupts no change of the queue or the
    // deliveries.
    unsigned made() const { return made_; }
    size_t pending() const;
    void forEach(void (*fn)(const evrelayd_ppaEvent &ev, void *arg), void *arg) const;

private:
    void sendNow(const evrelayd_ppaEvent &ev);
    void dropOldest();
    void oldestGone();
    void releaseStations() const;

    evrelayd_outbox &outbox_;
    std::array<evrelayd_ppaEvent, kTcQueueBound> queue_{};
    size_t head_ = 0;
    size_t count_ = 0;
    // The one sent last: the one on its way, while a TC change is.
    evrelayd_ppaEvent sent_{};
    unsigned made_ = 0;
    // Changes kept across a restart not yet sent: they are the oldest.
    size_t restored_ = 0;
};
