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

using Outgoing = evrelayd_outbox::Outgoing;

constexpr const char *kWhat = "ubus call keeperd notify";
// The client's own time limit is 30 s; past this it is killed.
constexpr int64_t kUbusBoundNs = 35 * kNsPerSecond;
constexpr int64_t kFirstWaitNs = kNsPerSecond;
constexpr int64_t kLongestWaitNs = 5 * kNsPerSecond;
// What was set aside is told anew at the latest this long after.
constexpr int64_t kTellAgainNs = 30 * kNsPerSecond;

bool running(const Outgoing &o)
{
    return o.state == evrelayd_outbox::kRunning;
}

bool onItsWay(const Outgoing &o)
{
    return o.state != evrelayd_outbox::kFree;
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

void refusedDelivery(const Outgoing &o, const evrelayd_childEnd &end)
{
    evrelayd_log(EVR_ERROR, AS_REFUSED_DELIVERY, "keeperd refused %s with status %d, not sent again: %s\n",
                 evrelayd_notifyLabel(o.kind), evrelayd_keeperdStatus(end), o.json);
}

void failedDelivery(const Outgoing &o, const evrelayd_childEnd &end)
{
    evrelayd_log(EVR_ERROR, AS_FAILED_DELIVERY, "keeperd failed %s twice, last with status %d, not sent again: %s\n",
                 evrelayd_notifyLabel(o.kind), evrelayd_keeperdStatus(end), o.json);
}

} // namespace

template <typename Pred> bool evrelayd_outbox::any(Pred pred) const
{
    return std::any_of(outgoing_.begin(), outgoing_.end(), pred);
}

// The outage counts from the first call that failed in it, which may have
// been started long before a later one failed at once.
void evrelayd_outbox::beginOutage(const evrelayd_childEnd &end, int64_t sinceNs, int64_t nowNs)
{
    char how[48] = {};
    describeEnd(end, how, sizeof(how));
    evrelayd_log(EVR_ERROR, AS_BEGIN_OUTAGE, "keeperd unreachable (%s), notifications are kept and sent again\n", how);
    outage_ = Outage{true, sinceNs, kFirstWaitNs, nowNs + kFirstWaitNs, 0};
}

void evrelayd_outbox::endOutage(int64_t nowNs)
{
    const int64_t ms = (nowNs - outage_.sinceNs) / 1000000;
    evrelayd_log(EVR_NOTICE, AS_END_OUTAGE,
                 "keeperd reached again after %lld.%03lld s, notifications delivered late: %u\n",
                 static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000), outage_.late);
    outage_ = Outage{};
}

// keeperd has it: its owner learns it.
void evrelayd_outbox::told(Outgoing &o)
{
    o.state = kFree;
    if (o.hasStation && delivered_ != nullptr)
        delivered_(owner_, o.station);
}

void evrelayd_outbox::delivered(Outgoing &o)
{
    outage_.late += o.retried ? 1 : 0;
    tellAgain_ = tellAgain_ || setAside_;
    setAside_ = false;
    told(o);
}

// Once more a second later; the second failure sets it aside. A keeperd
// too slow to answer has the message all the same, and is taken to know
// it; any other failure leaves keeperd's picture of the station in doubt.
void evrelayd_outbox::failed(Outgoing &o, const evrelayd_childEnd &end, int64_t nowNs)
{
    if (!o.failedOnce) {
        o.failedOnce = true;
        o.state = kOnceMore;
        o.onceMoreNs = nowNs + kFirstWaitNs;
        return;
    }
    failedDelivery(o, end);
    if (evrelayd_keeperdSlow(end, nowNs - o.startedNs)) {
        told(o);
        return;
    }
    if (o.hasStation && !setAside_) {
        setAside_ = true;
        setAsideNs_ = nowNs;
    }
    o.state = kFree;
}

void evrelayd_outbox::unreachable(Outgoing &o, const evrelayd_childEnd &end, int64_t nowNs)
{
    o.state = kKept;
    if (!outage_.on) {
        beginOutage(end, o.startedNs, nowNs);
        return;
    }
    outage_.sinceNs = std::min(outage_.sinceNs, o.startedNs);
    if (o.retried) {
        outage_.waitNs = std::min(2 * outage_.waitNs, kLongestWaitNs);
        outage_.nextTryNs = nowNs + outage_.waitNs;
    }
}

// What the client's end makes of the notification.
void evrelayd_outbox::settle(void *owner, const evrelayd_childEnd &end, int64_t nowNs)
{
    Outgoing &o = *static_cast<Outgoing *>(owner);
    evrelayd_outbox &box = *o.box;
    switch (evrelayd_deliveryOf(end)) {
    case EVR_DELIVERED:
        box.delivered(o);
        break;
    case EVR_FAILED:
        box.failed(o, end, nowNs);
        break;
    case EVR_REFUSED:
        refusedDelivery(o, end);
        o.state = kFree;
        break;
    case EVR_UNREACHABLE:
        box.unreachable(o, end, nowNs);
        break;
    }
}

// A try again says nothing of its own: the first try's lines have said it.
void evrelayd_outbox::launch(Outgoing &o, int64_t nowNs)
{
    // A client killed at its bound has no line of its own: it begins an
    // outage, or an outage is on, and the outage's one line says how its
    // clients end.
    static constexpr evrelayd_childJob kClientJob{kWhat, kUbusBoundNs, settle, true};
    const std::array<const char *, 6> argv{"ubus", "call", "keeperd", "notify", o.json, nullptr};
    o.state = kRunning;
    o.startedNs = nowNs;
    o.client.start(kClientJob, &o, "ubus", argv.data(), EVR_OUT_DISCARD, nowNs, o.retried || o.failedOnce);
}

void evrelayd_outbox::sendOnceMore(int64_t nowNs)
{
    for (Outgoing &o : outgoing_) {
        if (o.state == kOnceMore && nowNs >= o.onceMoreNs)
            launch(o, nowNs);
    }
}

// The kept ones go one at a time, once nothing else is on its way, the
// first made first; the outage ends with the last of them.
void evrelayd_outbox::sendKeptAgain(int64_t nowNs)
{
    if (any(running))
        return;
    Outgoing *first = nullptr;
    for (Outgoing &o : outgoing_) {
        if (o.state == kKept && (first == nullptr || o.made - first->made > UINT32_MAX / 2))
            first = &o;
    }
    if (first == nullptr) {
        endOutage(nowNs);
    } else if (nowNs >= outage_.nextTryNs) {
        first->retried = true;
        launch(*first, nowNs);
    }
}

bool evrelayd_outbox::maySend(const evrelayd_station *station) const
{
    if (outage_.on || !any([](const Outgoing &o) { return o.state == kFree; }))
        return false;
    return !any([station](const Outgoing &o) { return onItsWay(o) && sameStation(station, o); });
}

void evrelayd_outbox::start(evrelayd_notifyKind kind, const char *json, const evrelayd_station *station)
{
    const auto free = std::find_if(outgoing_.begin(), outgoing_.end(), [](const Outgoing &o) { return o.state == kFree; });
    if (free == outgoing_.end())
        return; // the caller asked maySend first
    Outgoing &o = *free;
    o = Outgoing{};
    o.box = this;
    o.kind = kind;
    o.made = ++made_;
    o.hasStation = station != nullptr;
    if (station != nullptr)
        o.station = *station;
    snprintf(o.json, sizeof(o.json), "%s", json);
    launch(o, evrelayd_monotonicNs());
}

void evrelayd_outbox::serve(int64_t nowNs)
{
    sendOnceMore(nowNs);
    if (outage_.on)
        sendKeptAgain(nowNs);
}

int64_t evrelayd_outbox::dueNs() const
{
    int64_t dueNs = kNever;
    for (const Outgoing &o : outgoing_) {
        if (o.state == kOnceMore)
            dueNs = std::min(dueNs, o.onceMoreNs);
    }
    if (outage_.on && !any(running))
        dueNs = std::min(dueNs, outage_.nextTryNs);
    if (setAside_)
        dueNs = std::min(dueNs, setAsideNs_ + kTellAgainNs);
    return dueNs;
}

bool evrelayd_outbox::idle() const
{
    return !any(onItsWay);
}

bool evrelayd_outbox::takeTellAgain(int64_t nowNs)
{
    if (setAside_ && nowNs >= setAsideNs_ + kTellAgainNs) {
        setAside_ = false;
        tellAgain_ = true;
    }
    const bool again = tellAgain_;
    tellAgain_ = false;
    return again;
}

const evrelayd_station *evrelayd_outbox::outgoing(int ifindex, uint32_t ipv4) const
{
    const Outgoing *latest = nullptr;
    for (const Outgoing &o : outgoing_) {
        if (o.state != kFree && o.hasStation && o.station.ifindex == ifindex && o.station.ipv4 == ipv4 &&
            (latest == nullptr || o.made - latest->made < UINT32_MAX / 2))
            latest = &o;
    }
    return latest == nullptr ? nullptr : &latest->station;
}

bool evrelayd_outbox::tcOnItsWay() const
{
    return any([](const Outgoing &o) { return onItsWay(o) && !o.hasStation; });
}
