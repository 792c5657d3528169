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

bool changeDue(const evrelayd_stationQueue &queue, int64_t nowNs)
{
    const evrelayd_station *head = queue.head();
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
void startPutOffMeshScript(const evrelayd_stationQueue &queue, int64_t nowNs)
{
    if (!gMeshPutOff.pending || evrelayd_meshScriptChild().running())
        return;
    const bool overdue = nowNs >= gMeshPutOff.deadlineNs;
    if (!overdue && (changeDue(queue, nowNs) || !evrelayd_deliveriesIdle()))
        return;
    evrelayd_startMeshScript(nowNs);
    gMeshPutOff = MeshPutOff{};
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
void reportStation(const evrelayd_station &st, const evrelayd_stationTexts &texts, const evrelayd_knownStations &known,
                   int64_t nowNs)
{
    const evrelayd_notifyValues values{texts.mac, st.ifname, texts.ip, evrelayd_statusOf(st)};
    const bool noAddress = strcmp(texts.ip, kNoAddress) == 0;
    const bool mesh = !noAddress && !isWired(st, known);
    const evrelayd_notifyKind kind = mesh ? NOTIFY_OSTREL_FROM_TESSERA : NOTIFY_ARP_CHANGE;
    evrelayd_station told = st;
    told.kind = static_cast<uint8_t>(kind);
    evrelayd_sendNotify(AS_EXTRACT_OBJ, kind, values, &told);
    if (!noAddress)
        meshScriptAfterReport(nowNs);
    if (mesh)
        logSkip("ostrel_check_interface_is_ethernet returns false", st);
}

void decideStation(const evrelayd_station &st, const evrelayd_knownStations &known, int64_t nowNs)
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
    reportStation(st, texts, known, nowNs);
}

} // namespace

void evrelayd_answerDueStations(evrelayd_stationQueue &queue, int64_t nowNs)
{
    for (size_t i = 0; i < queue.count(); ++i) {
        evrelayd_station &st = queue.at(i);
        if (st.listing == kUnlisted && evrelayd_needsListing(st) && evrelayd_dueNs(st) <= nowNs) {
            st.listing = kAsked;
            st.ownAddress = st.wiredPort = st.lineHit = false;
        }
    }
    evrelayd_askBridgeListing(queue, nowNs);
}

bool evrelayd_headAwaitsListing(const evrelayd_stationQueue &queue)
{
    const evrelayd_station *head = queue.head();
    return head != nullptr && (head->listing == kAsked || evrelayd_showmacsChild().running());
}

bool evrelayd_headMayGo(const evrelayd_stationQueue &queue)
{
    const evrelayd_station *head = queue.head();
    return head != nullptr && !evrelayd_stationNotificationsHeld() && evrelayd_maySendNotify(head);
}

namespace {

// Whether the head may be decided now: due, free to go, and its listing, if
// it needs one, read (asked for here, one listing for every change due).
bool headReady(evrelayd_stationQueue &queue, int64_t nowNs)
{
    const evrelayd_station *head = queue.head();
    if (head == nullptr || evrelayd_dueNs(*head) > nowNs || !evrelayd_headMayGo(queue) ||
        evrelayd_headAwaitsListing(queue))
        return false;
    if (!evrelayd_needsListing(*head) || head->listing != kUnlisted)
        return true;
    evrelayd_answerDueStations(queue, nowNs);
    // A listing that could not be started has answered at once.
    return !evrelayd_headAwaitsListing(queue);
}

} // namespace

void evrelayd_runChain(evrelayd_stationQueue &queue, const evrelayd_knownStations &known, int64_t nowNs)
{
    if (headReady(queue, nowNs)) {
        const evrelayd_station st = *queue.head();
        queue.pop();
        decideStation(st, known, nowNs);
    }
    startPutOffMeshScript(queue, nowNs);
}


int64_t evrelayd_meshScriptDueNs()
{
    // A script that runs wakes the loop by its end.
    return gMeshPutOff.pending && !evrelayd_meshScriptChild().running() ? gMeshPutOff.deadlineNs : kNever;
}
