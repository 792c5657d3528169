#include "neigh/chain.h"

#include "core/core.h"
#include "core/log.h"
#include "neigh/checks.h"
#include "neigh/known.h"
#include "neigh/queue.h"

#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

// Bound by name, so that no two checks of one type can swap places; made at
// compile time.
constexpr evrelayd_stationChecks realChecks()
{
    evrelayd_stationChecks checks{};
    checks.macIsMine = ostrel_check_MAC_is_mine;
    checks.isMcastEthaddr = ostrel_is_mcast_ethaddr;
    checks.ipIsLanNetwork = ostrel_check_IP_is_LAN_network;
    checks.interfaceIsEthernet = ostrel_check_interface_is_ethernet;
    checks.sendNotify = evrelayd_sendNotify;
    checks.runMeshScript = evrelayd_runMeshScript;
    checks.logMeshScript = evrelayd_logMeshScript;
    checks.startMeshScript = evrelayd_startMeshScript;
    return checks;
}

} // namespace

evrelayd_stationChecks gStationChecks = realChecks();

namespace {

// Every line of the chain names the object callback.
constexpr const char *kFunc = "evrelayd_extractObj";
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

void logGathered(const evrelayd_station &st)
{
    const char *type = evrelayd_typeName(st.type);
    if (st.notes & kNoIfindex)
        evrelayd_logAs(EVR_DEBUG, kFunc, "evrelayd{%s, %d}:Fail rtnl_neigh_get_ifindex (%s) \n", type);
    if (st.notes & kNoIfname)
        evrelayd_logAs(EVR_DEBUG, kFunc,
                       "evrelayd{%s, %d}:Invalid Interface Name Received from Kernel space in %s notification\n", type);
    if (st.notes & kNoDestination)
        evrelayd_logAs(EVR_DEBUG, kFunc,
                       "evrelayd{%s, %d}:Invalid Distant IP Address Received from Kernel space in %s notification\n",
                       type);
    evrelayd_logAs(EVR_DEBUG, kFunc,
                   "evrelayd{%s, %d}:Received ARP table change event Interface [%s] MAC [%s] IP [%s] Msg [%s] \n",
                   st.ifname, st.mac, st.ip, evrelayd_statusOf(st));
}

// Why the station is not reported, or null when it is. The own-address
// test needs the bridge's listing, read once the change is a second old.
const char *skipReason(const evrelayd_station &st)
{
    if (isWan(st))
        return "interface is WAN";
    if (gStationChecks.macIsMine(st) != 0)
        return "ostrel_check_MAC_is_mine returns true";
    if (gStationChecks.isMcastEthaddr(st.mac) != 0)
        return "ostrel_is_mcast_ethaddr returns true";
    if (gStationChecks.ipIsLanNetwork(st.ip) == 0)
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
// reports tells it what a run after each would.
void meshScriptAfterReport(int64_t nowNs)
{
    const bool overdue = gMeshPutOff.pending && nowNs >= gMeshPutOff.deadlineNs;
    if (!changeDue(nowNs) || overdue) {
        gStationChecks.runMeshScript();
        gMeshPutOff = MeshPutOff{};
        return;
    }
    gStationChecks.logMeshScript();
    if (!gMeshPutOff.pending)
        gMeshPutOff = MeshPutOff{true, nowNs + kMeshPutOffNs};
}

void startPutOffMeshScript(int64_t nowNs)
{
    if (!gMeshPutOff.pending || (changeDue(nowNs) && nowNs < gMeshPutOff.deadlineNs))
        return;
    gStationChecks.startMeshScript();
    gMeshPutOff = MeshPutOff{};
}

// A leaving station may be gone from the bridge's table already: it keeps
// the kind it was reported with.
bool isWired(const evrelayd_station &st)
{
    if (gStationChecks.interfaceIsEthernet(st) != 0)
        return true;
    return st.type == RTM_DELNEIGH && st.ipv4 != 0 && evrelayd_knownKind(st.ifindex, st.ipv4) == NOTIFY_ARP_CHANGE;
}

// Wired (or address-less) stations are ARP changes, all others mesh events.
evrelayd_notifyKind reportStation(const evrelayd_station &st, int64_t nowNs)
{
    const evrelayd_notifyValues values{st.mac, st.ifname, st.ip, evrelayd_statusOf(st)};
    const bool noAddress = strcmp(st.ip, kNoAddress) == 0;
    if (noAddress || isWired(st)) {
        gStationChecks.sendNotify(kFunc, NOTIFY_ARP_CHANGE, values);
        if (!noAddress)
            meshScriptAfterReport(nowNs);
        return NOTIFY_ARP_CHANGE;
    }
    gStationChecks.sendNotify(kFunc, NOTIFY_OSTREL_FROM_TESSERA, values);
    meshScriptAfterReport(nowNs);
    logSkip("ostrel_check_interface_is_ethernet returns false", st);
    return NOTIFY_OSTREL_FROM_TESSERA;
}

void decideStation(const evrelayd_station &st, int64_t nowNs)
{
    logGathered(st);
    if (st.family == AF_INET6)
        return;
    const char *reason = skipReason(st);
    if (reason != nullptr) {
        logSkip(reason, st);
        return;
    }
    const evrelayd_notifyKind kind = reportStation(st, nowNs);
    if (st.ipv4 == 0)
        return;
    if (st.type == RTM_NEWNEIGH)
        evrelayd_rememberStation(st.ifindex, st.ipv4, st.mac, kind);
    else
        evrelayd_forgetStation(st.ifindex, st.ipv4);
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
    evrelayd_answerAskedStations();
}

void evrelayd_serveStation(int64_t nowNs)
{
    const evrelayd_station *head = evrelayd_headStation();
    if (head != nullptr && evrelayd_dueNs(*head) <= nowNs) {
        if (evrelayd_needsListing(*head) && head->listing == kUnlisted)
            evrelayd_answerDueStations(nowNs);
        const evrelayd_station st = *head;
        evrelayd_popStation();
        decideStation(st, nowNs);
    }
    startPutOffMeshScript(nowNs);
}

