#include "neigh/chain.h"

#include "bridge/bridge.h"
#include "core/core.h"
#include "core/log.h"
#include "neigh/checks.h"
#include "neigh/known.h"
#include "neigh/queue.h"
#include "notify/notify.h"
#include "notify/outbox.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

bool isWan(const evrelayd_station &st)
{
    return strstr(st.ifname, kWanMarker) != nullptr;
}

void logSkip(const char *reason, const evrelayd_station &st)
{
    char text[96] = {};
    snprintf(text, sizeof(text), "Skip NOTIFY_ARP_CHANGE because %s", reason);
    evrelayd_logStation(EVR_DEBUG, text, st);
}

void logGathered(const evrelayd_station &st, const evrelayd_stationTexts &texts)
{
    const char *type = evrelayd_typeName(st.type);
    if (st.notes & kNoIfindex)
        evrelayd_log(EVR_DEBUG, AS_EXTRACT_OBJ, "Fail rtnl_neigh_get_ifindex (%s) \n", type);
    if (st.notes & kNoIfname)
        evrelayd_log(EVR_DEBUG, AS_EXTRACT_OBJ,
                     "Invalid Interface Name Received from Kernel space in %s notification\n", type);
    if (st.notes & kNoDestination)
        evrelayd_log(EVR_DEBUG, AS_EXTRACT_OBJ,
                     "Invalid Distant IP Address Received from Kernel space in %s notification\n", type);
    evrelayd_log(EVR_DEBUG, AS_EXTRACT_OBJ,
                 "Received ARP table change event Interface [%s] MAC [%s] IP [%s] Msg [%s] \n", st.ifname, texts.mac,
                 texts.ip, evrelayd_statusOf(st));
}

// Why the station is not reported, or null when it is. The own-address
// test needs the bridge's listing, read once the change is a second old.
const char *skipReason(const evrelayd_station &st, const evrelayd_stationTexts &texts)
{
    if (isWan(st))
        return "interface is WAN";
    if (ostrel_check_MAC_is_mine(st) != 0)
        return "ostrel_check_MAC_is_mine returns true";
    if (ostrel_is_mcast_ethaddr(texts.mac) != 0)
        return "ostrel_is_mcast_ethaddr returns true";
    if (ostrel_check_IP_is_LAN_network(texts.ip) == 0)
        return "ostrel_check_IP_is_LAN_network returns false";
    return nullptr;
}

} // namespace

// The one-second wait, which mirrors the order above: IPv6 and WAN changes
// end before the own-address test, which waits for the bridge to learn the
// station's port; a change read from the kernel's table has nothing to wait for.
bool evrelayd_needsListing(const evrelayd_station &st)
{
    return st.family != AF_INET6 && !isWan(st);
}

int64_t evrelayd_dueNs(const evrelayd_station &st)
{
    return st.arrivedNs + (evrelayd_needsListing(st) && !st.fromTable ? kNsPerSecond : 0);
}

namespace {

bool changeDue(const evrelayd_stationQueue &queue, int64_t nowNs)
{
    const evrelayd_station *head = queue.head();
    return head != nullptr && evrelayd_dueNs(*head) <= nowNs;
}

// A leaving station may be gone from the bridge's table already: it keeps
// the kind it was reported with.
bool isWired(const evrelayd_station &st, const evrelayd_knownStations &known)
{
    if (ostrel_check_interface_is_ethernet(st) != 0)
        return true;
    evrelayd_station told;
    return st.type == RTM_DELNEIGH && st.ipv4 != 0 && known.toldOf(st.ifindex, st.ipv4, told) &&
           told.kind == NOTIFY_ARP_CHANGE;
}

// Wired (or address-less) stations are ARP changes, all others mesh events.
void reportStation(const evrelayd_station &st, const evrelayd_stationTexts &texts, const evrelayd_chainOwners &o,
                   int64_t nowNs)
{
    const evrelayd_notifyValues values{texts.mac, st.ifname, texts.ip, evrelayd_statusOf(st)};
    const bool noAddress = strcmp(texts.ip, kNoAddress) == 0;
    const bool mesh = !noAddress && !isWired(st, o.known);
    const evrelayd_notifyKind kind = mesh ? NOTIFY_OSTREL_FROM_TESSERA : NOTIFY_ARP_CHANGE;
    evrelayd_station told = st;
    told.kind = static_cast<uint8_t>(kind);
    evrelayd_sendNotify(o.outbox, AS_EXTRACT_OBJ, kind, values, &told);
    if (!noAddress)
        o.mesh.afterReport(nowNs);
    if (mesh)
        logSkip("ostrel_check_interface_is_ethernet returns false", st);
}

void decideStation(const evrelayd_station &st, const evrelayd_chainOwners &o, int64_t nowNs)
{
    const evrelayd_stationTexts texts(st);
    logGathered(st, texts);
    if (st.family == AF_INET6)
        return;
    const char *reason = skipReason(st, texts);
    if (reason != nullptr) {
        logSkip(reason, st);
        return;
    }
    reportStation(st, texts, o, nowNs);
}

} // namespace

void evrelayd_answerDueStations(evrelayd_stationQueue &queue, evrelayd_bridgeListing &listing, int64_t nowNs)
{
    for (size_t i = 0; i < queue.count(); ++i) {
        evrelayd_station &st = queue.at(i);
        if (st.listing == kUnlisted && evrelayd_needsListing(st) && evrelayd_dueNs(st) <= nowNs) {
            st.listing = kAsked;
            st.ownAddress = st.wiredPort = st.lineHit = false;
        }
    }
    listing.ask(queue, nowNs);
}

namespace {

// How far past the oldest pending change the chain looks for one that may
// go while the oldest waits for a notification of its station.
constexpr size_t kLookahead = 4 * kClientsAtOnce;

// What a look through the first changes asks with: the outbox, the
// listing, the time, and the soonest due time found.
struct Look {
    const evrelayd_outbox &outbox;
    const evrelayd_bridgeListing &listing;
    int64_t nowNs;
    int64_t dueNs;
};

// Whether the change waits for the listing that answers it.
bool awaitsListing(const evrelayd_station &st, const Look &look)
{
    return st.listing == kAsked || (st.listing == kUnlisted && evrelayd_needsListing(st) && look.listing.running());
}

// The first of the first kLookahead changes that no earlier pending change
// of its station holds back and that fn(change, look) is true of, oldest
// first: its place, else count().
size_t firstFree(evrelayd_stationQueue &queue, bool (*fn)(const evrelayd_station &st, Look &look), Look &look)
{
    std::array<const evrelayd_station *, kLookahead> before{};
    const size_t end = std::min(queue.count(), kLookahead);
    for (size_t place = 0; place < end; ++place) {
        const evrelayd_station &st = queue.at(place);
        if (st.taken)
            continue;
        bool heldBack = false;
        for (size_t b = 0; b < place && !heldBack; ++b)
            heldBack = before[b] != nullptr && evrelayd_sameStation(*before[b], st);
        if (!heldBack && fn(st, look))
            return place;
        before[place] = &st;
    }
    return queue.count();
}

// Whether st may go once due and answered: free to go, its listing not on
// its way.
bool mayGo(const evrelayd_station &st, const Look &look)
{
    return !look.outbox.stationsHeld() && look.outbox.maySend(&st) && !awaitsListing(st, look);
}

// Whether st may go now but needs a listing asked first.
bool unasked(const evrelayd_station &st, Look &look)
{
    return evrelayd_dueNs(st) <= look.nowNs && mayGo(st, look) && evrelayd_needsListing(st) &&
           st.listing == kUnlisted;
}

// Whether st may be decided now: due, free to go, and its listing, if it
// needs one, read.
bool ready(const evrelayd_station &st, Look &look)
{
    return evrelayd_dueNs(st) <= look.nowNs && mayGo(st, look) &&
           (!evrelayd_needsListing(st) || st.listing != kUnlisted);
}

// Takes st's due time into the look when it may go once due; looks on.
bool soonestDue(const evrelayd_station &st, Look &look)
{
    if (mayGo(st, look))
        look.dueNs = std::min(look.dueNs, evrelayd_dueNs(st));
    return false;
}

// The place of the oldest change that may be decided now, else count(). One
// listing is asked for every change due that needs one and has none.
size_t nextReady(const evrelayd_chainOwners &o, int64_t nowNs)
{
    Look look{o.outbox, o.listing, nowNs, kNever};
    if (firstFree(o.queue, unasked, look) < o.queue.count())
        evrelayd_answerDueStations(o.queue, o.listing, nowNs);
    // A listing that could not be started has answered at once.
    return firstFree(o.queue, ready, look);
}

} // namespace

int64_t evrelayd_chainDueNs(const evrelayd_chainOwners &o)
{
    Look look{o.outbox, o.listing, 0, kNever};
    (void)firstFree(o.queue, soonestDue, look);
    return std::min(look.dueNs, o.mesh.dueNs());
}

void evrelayd_runChain(const evrelayd_chainOwners &o, int64_t nowNs)
{
    const size_t place = nextReady(o, nowNs);
    if (place < o.queue.count()) {
        const evrelayd_station st = o.queue.at(place);
        o.queue.take(place);
        decideStation(st, o, nowNs);
    }
    // The script waits while a change is due or a notification on its way.
    o.mesh.startWhenDue(nowNs, changeDue(o.queue, nowNs) || !o.outbox.idle());
}
