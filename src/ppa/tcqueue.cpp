/*
 * A ring of fixed size holds TC changes while evrelayd_maySendNotify refuses them. A new change
 * goes straight out only when the ring is empty, so it cannot overtake a queued one. The others
 * leave oldest first in evrelayd_serveTcChanges, until none is left or sending is refused again.
 */
#include "ppa/tcqueue.h"

#include "core/log.h"
#include "notify/notify.h"
#include "notify/outbox.h"

#include <array>

namespace {

std::array<evrelayd_ppaEvent, kTcQueueBound> gTcQueue;
size_t gTcHead = 0;
size_t gTcCount = 0;

void send(const evrelayd_ppaEvent &ev)
{
    // The raising function, as in every line about a TC message.
    const evrelayd_notifyValues values{ev.mode.data(), ev.action.data(), ev.bond.data(), ev.lineNumber};
    evrelayd_sendNotify("evrelayd_parsePpaEvent", NOTIFY_TC_CHANGE, values);
}

void evrelayd_dropOldestTcChange()
{
    const evrelayd_ppaEvent &ev = gTcQueue[gTcHead];
    evrelayd_log(EVR_ERROR,
                 "evrelayd{%s, %d}:More than %d TC changes wait for keeperd, the oldest dropped: tc_mode [%s] "
                 "action [%s] bonding_status [%s] line_number [%d]\n",
                 static_cast<int>(kTcQueueBound), ev.mode.data(), ev.action.data(), ev.bond.data(), ev.lineNumber);
    gTcHead = (gTcHead + 1) % kTcQueueBound;
    --gTcCount;
}

} // namespace

void evrelayd_sendTcChange(const evrelayd_ppaEvent &ev)
{
    if (gTcCount == 0 && evrelayd_maySendNotify(nullptr)) {
        send(ev);
        return;
    }
    if (gTcCount == kTcQueueBound)
        evrelayd_dropOldestTcChange();
    // The first free slot, wrapping: head 14 with 3 queued gives 17 % 16, slot 1.
    gTcQueue[(gTcHead + gTcCount) % kTcQueueBound] = ev;
    ++gTcCount;
}

void evrelayd_serveTcChanges()
{
    while (gTcCount > 0 && evrelayd_maySendNotify(nullptr)) {
        // A copy, as the slot is given up before the send.
        const evrelayd_ppaEvent ev = gTcQueue[gTcHead];
        gTcHead = (gTcHead + 1) % kTcQueueBound;
        --gTcCount;
        send(ev);
    }
}
