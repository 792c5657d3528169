/*
 * Passes TC changes to keeperd in order, through a ring buffer that fills while the outbox takes
 * none. A change goes straight out only when none is queued before it; serve sends the others
 * later. Restored changes are counted until sent or dropped.
 */
#include "ppa/tcqueue.h"

#include "core/log.h"
#include "notify/notify.h"
#include "notify/outbox.h"

// The oldest change leaves the queue: one kept across a restart, while any is.
inline void evrelayd_tcQueue::oldestGone()
{
    // Changes that were not restored pass here too: at 0 the unsigned count would wrap.
    restored_ -= restored_ > 0 ? 1 : 0;
}

inline void evrelayd_tcQueue::sendNow(const evrelayd_ppaEvent &ev)
{
    sent_ = ev;
    oldestGone();
    // The raising function, as in every line about a TC message.
    const evrelayd_notifyValues values{ev.mode.data(), ev.action.data(), ev.bond.data(), ev.lineNumber};
    evrelayd_sendNotify(outbox_, AS_PARSE_PPA_EVENT, NOTIFY_TC_CHANGE, values);
}

inline void evrelayd_tcQueue::dropOldest()
{
    const evrelayd_ppaEvent &ev = queue_[head_];
    evrelayd_log(EVR_ERROR, AS_DROP_OLDEST_TC_CHANGE,
                 "More than %d TC changes wait for keeperd, the oldest dropped: tc_mode [%s] "
                 "action [%s] bonding_status [%s] line_number [%d]\n",
                 static_cast<int>(kTcQueueBound), ev.mode.data(), ev.action.data(), ev.bond.data(), ev.lineNumber);
    head_ = (head_ + 1) % kTcQueueBound;
    --count_;
    oldestGone();
}

// The last change kept across a restart has been delivered (or refused):
// the stations go on.
inline void evrelayd_tcQueue::releaseStations() const
{
    // restored_ reaches 0 once the last one is sent, not yet delivered, hence the look at
    // tcOnItsWay.
    if (outbox_.stationsHeld() && restored_ == 0 && !outbox_.tcOnItsWay())
        outbox_.holdStations(false);
}

void evrelayd_tcQueue::send(const evrelayd_ppaEvent &ev)
{
    ++made_;
    if (count_ == 0 && outbox_.maySend(nullptr)) {
        sendNow(ev);
        return;
    }
    if (count_ == kTcQueueBound)
        dropOldest();
    // With head_ 14 and count_ 5 the slot is 19 % 16 = 3.
    queue_[(head_ + count_) % kTcQueueBound] = ev;
    ++count_;
}

void evrelayd_tcQueue::serve()
{
    releaseStations();
    while (count_ > 0 && outbox_.maySend(nullptr)) {
        const evrelayd_ppaEvent ev = queue_[head_];
        head_ = (head_ + 1) % kTcQueueBound;
        --count_;
        sendNow(ev);
    }
}

size_t evrelayd_tcQueue::pending() const
{
    return count_ + (outbox_.tcOnItsWay() ? 1 : 0);
}

void evrelayd_tcQueue::forEach(void (*fn)(const evrelayd_ppaEvent &ev, void *arg), void *arg) const
{
    // sent_ left the queue before those still in it, so it comes first.
    if (outbox_.tcOnItsWay())
        fn(sent_, arg);
    for (size_t i = 0; i < count_; ++i)
        fn(queue_[(head_ + i) % kTcQueueBound], arg);
}

void evrelayd_tcQueue::restore(const evrelayd_ppaEvent &ev)
{
    // Counted before send, which may count it down at once; the other way round, restored_ would
    // stay at 1 and the stations held.
    ++restored_;
    outbox_.holdStations(true);
    send(ev);
}
