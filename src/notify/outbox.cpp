// The notifications on their way to keeperd. Each runs its own ubus client,
// at most kClientsAtOnce at once; the client's exit status says whether
// keeperd got it. One that could not reach keeperd is kept, and then nothing
// made after it goes out: the kept ones are sent again in the order they
// were made, one at a time, after a wait that doubles from 1 s up to 5 s.
// One whose call reached keeperd and failed goes once more a second later,
// then is set aside with a line: a keeperd that is there but slow, or says
// no, holds back nobody else.
#include "notify/outbox.h"

#include "core/child.h"
#include "core/core.h"
#include "core/log.h"
#include "core/platform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace {

constexpr const char *kWhat = "ubus call keeperd notify";
// The client's own time limit is 30 s; past this it is killed.
constexpr int64_t kUbusBoundNs = 35 * kNsPerSecond;
constexpr int64_t kFirstWaitNs = kNsPerSecond;
constexpr int64_t kLongestWaitNs = 5 * kNsPerSecond;
// What was set aside is told anew at the latest this long after.
constexpr int64_t kTellAgainNs = 30 * kNsPerSecond;

enum OutgoingState : uint8_t {
    kFree,
    kRunning,
    kKept,      // keeperd could not be reached: sent again
    kOnceMore,  // its call reached keeperd and failed: sent once more
    kDelivered, // its station not yet taken into the memory of stations
};

struct Outgoing {
    OutgoingState state;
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

std::array<Outgoing, kClientsAtOnce> gOutgoing;
uint32_t gMade = 0;
// A station's notification was set aside: keeperd's picture of it is in
// doubt until a delivery shows that keeperd takes notifications again, or
// a while has passed with nothing else to show it.
bool gSetAside = false;
int64_t gSetAsideNs = 0;
bool gTellAgain = false;

// From the first notification kept until every kept one is delivered.
struct Outage {
    bool on;
    int64_t sinceNs;
    int64_t waitNs;
    int64_t nextTryNs;
    unsigned late; // kept, then delivered
};
Outage gOutage;

template <typename Pred> bool any(Pred pred)
{
    return std::any_of(gOutgoing.begin(), gOutgoing.end(), pred);
}

bool running(const Outgoing &o)
{
    return o.state == kRunning;
}

bool kept(const Outgoing &o)
{
    return o.state == kKept;
}

bool onItsWay(const Outgoing &o)
{
    return o.state == kRunning || o.state == kKept || o.state == kOnceMore;
}

// One station's notifications (or the TC changes) go out one at a time.
bool sameStation(const evrelayd_station *station, const Outgoing &o)
{
    if (station == nullptr || !o.hasStation)
        return station == nullptr && !o.hasStation;
    return evrelayd_sameStation(*station, o.station);
}

// What the unreachable line says of how the client ended.
void describeEnd(const evrelayd_childEnd &end, char *buf, size_t len)
{
    if (end.startError != 0)
        snprintf(buf, len, "ubus could not be started");
    else if (end.outlived)
        snprintf(buf, len, "ubus killed at its bound");
    else if (WIFSIGNALED(end.status))
        snprintf(buf, len, "ubus ended by signal %d", WTERMSIG(end.status));
    else
        snprintf(buf, len, "status %d", WEXITSTATUS(end.status));
}

// The outage counts from the first call that failed in it, which may have
// been started long before a later one failed at once.
void evrelayd_beginOutage(const evrelayd_childEnd &end, int64_t sinceNs, int64_t nowNs)
{
    char how[48] = {};
    describeEnd(end, how, sizeof(how));
    evrelayd_log(EVR_ERROR, AS_BEGIN_OUTAGE, "keeperd unreachable (%s), notifications are kept and sent again\n", how);
    gOutage = Outage{true, sinceNs, kFirstWaitNs, nowNs + kFirstWaitNs, 0};
}

void evrelayd_endOutage(int64_t nowNs)
{
    const int64_t ms = (nowNs - gOutage.sinceNs) / 1000000;
    evrelayd_log(EVR_NOTICE, AS_END_OUTAGE,
                 "keeperd reached again after %lld.%03lld s, notifications delivered late: %u\n",
                 static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000), gOutage.late);
    gOutage = Outage{};
}

void evrelayd_refusedDelivery(const Outgoing &o, const evrelayd_childEnd &end)
{
    evrelayd_log(EVR_ERROR, AS_REFUSED_DELIVERY, "keeperd refused %s with status %d, not sent again: %s\n",
                 evrelayd_notifyLabel(o.kind), evrelayd_keeperdStatus(end), o.json);
}

void evrelayd_failedDelivery(const Outgoing &o, const evrelayd_childEnd &end)
{
    evrelayd_log(EVR_ERROR, AS_FAILED_DELIVERY, "keeperd failed %s twice, last with status %d, not sent again: %s\n",
                 evrelayd_notifyLabel(o.kind), evrelayd_keeperdStatus(end), o.json);
}

void delivered(Outgoing &o)
{
    gOutage.late += o.retried ? 1 : 0;
    o.state = o.hasStation ? kDelivered : kFree;
    gTellAgain = gTellAgain || gSetAside;
    gSetAside = false;
}

// Once more a second later; the second failure sets it aside. A keeperd
// too slow to answer has the message all the same, and is taken to know
// it; any other failure leaves keeperd's picture of the station in doubt.
void failed(Outgoing &o, const evrelayd_childEnd &end, int64_t nowNs)
{
    if (!o.failedOnce) {
        o.failedOnce = true;
        o.state = kOnceMore;
        o.onceMoreNs = nowNs + kFirstWaitNs;
        return;
    }
    evrelayd_failedDelivery(o, end);
    const bool told = evrelayd_keeperdSlow(end, nowNs - o.startedNs);
    if (o.hasStation && !told && !gSetAside) {
        gSetAside = true;
        gSetAsideNs = nowNs;
    }
    o.state = o.hasStation && told ? kDelivered : kFree;
}

void unreachable(Outgoing &o, const evrelayd_childEnd &end, int64_t nowNs)
{
    o.state = kKept;
    if (!gOutage.on) {
        evrelayd_beginOutage(end, o.startedNs, nowNs);
        return;
    }
    gOutage.sinceNs = std::min(gOutage.sinceNs, o.startedNs);
    if (o.retried) {
        gOutage.waitNs = std::min(2 * gOutage.waitNs, kLongestWaitNs);
        gOutage.nextTryNs = nowNs + gOutage.waitNs;
    }
}

// What the client's end makes of the notification.
void settle(Outgoing &o, const evrelayd_childEnd &end, int64_t nowNs)
{
    switch (evrelayd_deliveryOf(end)) {
    case EVR_DELIVERED:
        delivered(o);
        break;
    case EVR_FAILED:
        failed(o, end, nowNs);
        break;
    case EVR_REFUSED:
        evrelayd_refusedDelivery(o, end);
        o.state = kFree;
        break;
    case EVR_UNREACHABLE:
        unreachable(o, end, nowNs);
        break;
    }
}

void clientEnded(void *owner, const evrelayd_childEnd &end, int64_t nowNs)
{
    settle(*static_cast<Outgoing *>(owner), end, nowNs);
}

// A client killed at its bound has no line of its own: it begins an outage,
// or an outage is on, and the outage's one line says how its clients end.
constexpr evrelayd_childJob kClientJob{kWhat, kUbusBoundNs, clientEnded, true};

// A try again says nothing of its own: the first try's lines have said it.
void launch(Outgoing &o, int64_t nowNs)
{
    const std::array<const char *, 6> argv{"ubus", "call", "keeperd", "notify", o.json, nullptr};
    o.state = kRunning;
    o.startedNs = nowNs;
    o.client.start(kClientJob, &o, "ubus", argv.data(), EVR_OUT_DISCARD, nowNs, o.retried || o.failedOnce);
}

void sendOnceMore(int64_t nowNs)
{
    for (Outgoing &o : gOutgoing) {
        if (o.state == kOnceMore && nowNs >= o.onceMoreNs)
            launch(o, nowNs);
    }
}

// The kept ones go one at a time, once nothing else is on its way, the
// first made first; the outage ends with the last of them.
void sendKeptAgain(int64_t nowNs)
{
    if (any(running))
        return;
    Outgoing *first = nullptr;
    for (Outgoing &o : gOutgoing) {
        if (kept(o) && (first == nullptr || o.made - first->made > UINT32_MAX / 2))
            first = &o;
    }
    if (first == nullptr) {
        evrelayd_endOutage(nowNs);
    } else if (nowNs >= gOutage.nextTryNs) {
        first->retried = true;
        launch(*first, nowNs);
    }
}

} // namespace

bool evrelayd_maySendNotify(const evrelayd_station *station)
{
    if (gOutage.on || !any([](const Outgoing &o) { return o.state == kFree; }))
        return false;
    return !any([station](const Outgoing &o) { return onItsWay(o) && sameStation(station, o); });
}

void evrelayd_startDelivery(evrelayd_notifyKind kind, const char *json, const evrelayd_station *station)
{
    const auto free = std::find_if(gOutgoing.begin(), gOutgoing.end(), [](const Outgoing &o) { return o.state == kFree; });
    if (free == gOutgoing.end())
        return; // the caller asked evrelayd_maySendNotify first
    Outgoing &o = *free;
    o = Outgoing{};
    o.kind = kind;
    o.made = ++gMade;
    o.hasStation = station != nullptr;
    if (station != nullptr)
        o.station = *station;
    snprintf(o.json, sizeof(o.json), "%s", json);
    launch(o, evrelayd_monotonicNs());
}

void evrelayd_serveDeliveries(int64_t nowNs)
{
    sendOnceMore(nowNs);
    if (gOutage.on)
        sendKeptAgain(nowNs);
}

int64_t evrelayd_deliveryDueNs()
{
    int64_t dueNs = kNever;
    for (const Outgoing &o : gOutgoing) {
        if (o.state == kOnceMore)
            dueNs = std::min(dueNs, o.onceMoreNs);
    }
    if (gOutage.on && !any(running))
        dueNs = std::min(dueNs, gOutage.nextTryNs);
    if (gSetAside)
        dueNs = std::min(dueNs, gSetAsideNs + kTellAgainNs);
    return dueNs;
}

evrelayd_child &evrelayd_deliveryClient(size_t i)
{
    return gOutgoing[i].client;
}

bool evrelayd_deliveryHeld()
{
    return gOutage.on;
}

bool evrelayd_deliveriesIdle()
{
    return !any(onItsWay);
}

bool evrelayd_takeTellAgain(int64_t nowNs)
{
    if (gSetAside && nowNs >= gSetAsideNs + kTellAgainNs) {
        gSetAside = false;
        gTellAgain = true;
    }
    const bool again = gTellAgain;
    gTellAgain = false;
    return again;
}

bool evrelayd_takeDelivered(evrelayd_station &station)
{
    for (Outgoing &o : gOutgoing) {
        if (o.state == kDelivered) {
            station = o.station;
            o.state = kFree;
            return true;
        }
    }
    return false;
}

const evrelayd_station *evrelayd_outgoingStation(int ifindex, uint32_t ipv4)
{
    const Outgoing *latest = nullptr;
    for (const Outgoing &o : gOutgoing) {
        if (o.state != kFree && o.hasStation && o.station.ifindex == ifindex && o.station.ipv4 == ipv4 &&
            (latest == nullptr || o.made - latest->made < UINT32_MAX / 2))
            latest = &o;
    }
    return latest == nullptr ? nullptr : &latest->station;
}

void evrelayd_stopDeliveries()
{
    for (Outgoing &o : gOutgoing) {
        o.client.stop();
        o = Outgoing{};
    }
    gOutage = Outage{};
    gSetAside = false;
    gTellAgain = false;
}

bool evrelayd_tcOnItsWay()
{
    return any([](const Outgoing &o) { return onItsWay(o) && !o.hasStation; });
}

namespace {
bool gStationsHeld EVR_IN_DATA = false;
} // namespace

void evrelayd_holdStationNotifications(bool hold)
{
    gStationsHeld = hold;
}

bool evrelayd_stationNotificationsHeld()
{
    return gStationsHeld;
}
