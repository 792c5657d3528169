#include "neigh/chain.h"

#include "bridge/bridge.h"
#include "core/core.h"
#include "core/log.h"
#include "neigh/checks.h"
#include "neigh/known.h"
#include "neigh/queue.h"
#include "notify/notify.h"
#include "notify/outbox.h"

#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

// The mesh script of a run of back-to-back reports starts this long after
// the first report that put it off, at the latest.
constexpr int64_t kMeshPutOffNs = 5 * kNsPerSecond;

// A mesh script start put off while more changes were due.
struct MeshPutOff {
    bool pending;
    int64_t deadlineNs;
};
MeshPutOff gMeshPutOff;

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

bool changeDue(int64_t nowNs)
{
    const evrelayd_station *head = evrelayd_headStation();
    return head != nullptr && evrelayd_dueNs(*head) <= nowNs;
}

// The script takes no arguments: one run after the last of back-to-back
// reports tells it what a run after each would. It follows its reports, so
// it waits for their delivery too, but no longer than its deadline.
void meshScriptAfterReport(int64_t nowNs)
{
    evrelayd_logMeshScript();
    if (!gMeshPutOff.pending)
        gMeshPutOff = MeshPutOff{true, nowNs + kMeshPutOffNs};
}

// One script at a time: a run put off meanwhile starts after it.
void startPutOffMeshScript(int64_t nowNs)
{
    if (!gMeshPutOff.pending || evrelayd_meshScriptChild().running())
        return;
    const bool overdue = nowNs >= gMeshPutOff.deadlineNs;
    if (!overdue && (changeDue(nowNs) || !evrelayd_deliveriesIdle()))
        return;
    evrelayd_startMeshScript(nowNs);
    gMeshPutOff = MeshPutOff{};
}

// A leaving station may be gone from the bridge's table already: it keeps
// the kind it was reported with.
bool isWired(const evrelayd_station &st)
{
    if (ostrel_check_interface_is_ethernet(st) != 0)
        return true;
    return st.type == RTM_DELNEIGH && st.ipv4 != 0 && evrelayd_knownKind(st.ifindex, st.ipv4) == NOTIFY_ARP_CHANGE;
}

// What keeperd's memory of the station learns once it is told. One copy
// serves both callers: the text on flash stays small.
__attribute__((noinline)) evrelayd_notifyStation noteOf(const evrelayd_station &st, evrelayd_notifyKind kind)
{
    evrelayd_notifyStation note{st.type, st.ifindex, st.ipv4, kind, {}, {}};
    memcpy(note.mac, st.mac, sizeof(note.mac));
    memcpy(note.ifname, st.ifname, sizeof(note.ifname));
    return note;
}

// Wired (or address-less) stations are ARP changes, all others mesh events.
void reportStation(const evrelayd_station &st, const evrelayd_stationTexts &texts, int64_t nowNs)
{
    const evrelayd_notifyValues values{texts.mac, st.ifname, texts.ip, evrelayd_statusOf(st)};
    const bool noAddress = strcmp(texts.ip, kNoAddress) == 0;
    const bool mesh = !noAddress && !isWired(st);
    const evrelayd_notifyKind kind = mesh ? NOTIFY_OSTREL_FROM_TESSERA : NOTIFY_ARP_CHANGE;
    const evrelayd_notifyStation note = noteOf(st, kind);
    evrelayd_sendNotify(AS_EXTRACT_OBJ, kind, values, &note);
    if (!noAddress)
        meshScriptAfterReport(nowNs);
    if (mesh)
        logSkip("ostrel_check_interface_is_ethernet returns false", st);
}

void decideStation(const evrelayd_station &st, int64_t nowNs)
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
    reportStation(st, texts, nowNs);
}

} // namespace

void evrelayd_answerDueStations(int64_t nowNs)
{
    for (size_t i = 0; i < evrelayd_pendingCount(); ++i) {
        evrelayd_station &st = evrelayd_pendingStation(i);
        if (st.listing == kUnlisted && evrelayd_needsListing(st) && evrelayd_dueNs(st) <= nowNs) {
            st.listing = kAsked;
            st.ownAddress = st.wiredPort = st.lineHit = false;
        }
    }
    evrelayd_askBridgeListing(nowNs);
}

bool evrelayd_headAwaitsListing()
{
    const evrelayd_station *head = evrelayd_headStation();
    return head != nullptr && (head->listing == kAsked || evrelayd_showmacsChild().running());
}

bool evrelayd_headMayGo()
{
    const evrelayd_station *head = evrelayd_headStation();
    if (head == nullptr)
        return false;
    const evrelayd_notifyStation note = noteOf(*head, NOTIFY_ARP_CHANGE);
    return !evrelayd_stationNotificationsHeld() && evrelayd_maySendNotify(&note);
}

namespace {

// Whether the head may be decided now: due, free to go, and its listing, if
// it needs one, read (asked for here, one listing for every change due).
bool headReady(int64_t nowNs)
{
    const evrelayd_station *head = evrelayd_headStation();
    if (head == nullptr || evrelayd_dueNs(*head) > nowNs || !evrelayd_headMayGo() || evrelayd_headAwaitsListing())
        return false;
    if (!evrelayd_needsListing(*head) || head->listing != kUnlisted)
        return true;
    evrelayd_answerDueStations(nowNs);
    // A listing that could not be started has answered at once.
    return !evrelayd_headAwaitsListing();
}

} // namespace

void evrelayd_runChain(int64_t nowNs)
{
    if (headReady(nowNs)) {
        const evrelayd_station st = *evrelayd_headStation();
        evrelayd_popStation();
        decideStation(st, nowNs);
    }
    startPutOffMeshScript(nowNs);
}


int64_t evrelayd_meshScriptDueNs()
{
    // A script that runs wakes the loop by its end.
    return gMeshPutOff.pending && !evrelayd_meshScriptChild().running() ? gMeshPutOff.deadlineNs : kNever;
}
