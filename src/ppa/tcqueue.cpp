#include "ppa/tcqueue.h"

#include "core/log.h"
#include "notify/notify.h"
#include "notify/outbox.h"

#include <array>

namespace {

std::array<evrelayd_ppaEvent, kTcQueueBound> gTcQueue;
size_t gTcHead = 0;
size_t gTcCount = 0;
// The one sent last: the one on its way, while a TC change is.
evrelayd_ppaEvent gTcSent;
unsigned gTcMade = 0;
// Changes kept across a restart not yet sent: they are the oldest.
size_t gTcRestored = 0;

// The oldest change leaves the queue: one kept across a restart, while any is.
void oldestGone()
{
    gTcRestored -= gTcRestored > 0 ? 1 : 0;
}

void send(const evrelayd_ppaEvent &ev)
{
    gTcSent = ev;
    oldestGone();
    // The raising function, as in every line about a TC message.
    const evrelayd_notifyValues values{ev.mode.data(), ev.action.data(), ev.bond.data(), ev.lineNumber};
    evrelayd_sendNotify(AS_PARSE_PPA_EVENT, NOTIFY_TC_CHANGE, values);
}

void evrelayd_dropOldestTcChange()
{
    const evrelayd_ppaEvent &ev = gTcQueue[gTcHead];
    evrelayd_log(EVR_ERROR, AS_DROP_OLDEST_TC_CHANGE,
                 "More than %d TC changes wait for keeperd, the oldest dropped: tc_mode [%s] "
                 "action [%s] bonding_status [%s] line_number [%d]\n",
                 static_cast<int>(kTcQueueBound), ev.mode.data(), ev.action.data(), ev.bond.data(), ev.lineNumber);
    gTcHead = (gTcHead + 1) % kTcQueueBound;
    --gTcCount;
    oldestGone();
}

// The last change kept across a restart has been delivered (or refused):
// the stations go on.
void releaseStations()
{
    if (evrelayd_stationNotificationsHeld() && gTcRestored == 0 && !evrelayd_tcOnItsWay())
        evrelayd_holdStationNotifications(false);
}

} // namespace

void evrelayd_sendTcChange(const evrelayd_ppaEvent &ev)
{
    ++gTcMade;
    if (gTcCount == 0 && evrelayd_maySendNotify(nullptr)) {
        send(ev);
        return;
    }
    if (gTcCount == kTcQueueBound)
        evrelayd_dropOldestTcChange();
    gTcQueue[(gTcHead + gTcCount) % kTcQueueBound] = ev;
    ++gTcCount;
}

void evrelayd_serveTcChanges()
{
    releaseStations();
    while (gTcCount > 0 && evrelayd_maySendNotify(nullptr)) {
        const evrelayd_ppaEvent ev = gTcQueue[gTcHead];
        gTcHead = (gTcHead + 1) % kTcQueueBound;
        --gTcCount;
        send(ev);
    }
}

unsigned evrelayd_tcChangesMade()
{
    return gTcMade;
}

size_t evrelayd_tcChangesPending()
{
    return gTcCount + (evrelayd_tcOnItsWay() ? 1 : 0);
}

void evrelayd_forEachTcChange(void (*fn)(const evrelayd_ppaEvent &ev, void *arg), void *arg)
{
    if (evrelayd_tcOnItsWay())
        fn(gTcSent, arg);
    for (size_t i = 0; i < gTcCount; ++i)
        fn(gTcQueue[(gTcHead + i) % kTcQueueBound], arg);
}

void evrelayd_restoreTcChange(const evrelayd_ppaEvent &ev)
{
    ++gTcRestored;
    evrelayd_holdStationNotifications(true);
    evrelayd_sendTcChange(ev);
}
