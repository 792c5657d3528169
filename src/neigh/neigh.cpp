// Neighbour (ARP) table changes of LAN stations, reported to keeperd. Each
// change is gathered and queued as it arrives; the decision chain runs for
// one queued change per turn of the event loop, so the sockets are never
// left waiting behind a backlog.
#include "neigh/neigh.h"
#include "core/core.h"
#include "core/log.h"
#include "notify/notify.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/rtnl.h>
#include <netlink/socket.h>
#include <sys/socket.h>

bool gNeighResyncDue = false;

// In the order of the struct's members.
evrelayd_stationChecks gStationChecks{
    ostrel_read_showmacs,   ostrel_check_MAC_is_mine, ostrel_is_mcast_ethaddr, ostrel_check_IP_is_LAN_network,
    ostrel_check_interface_is_ethernet, evrelayd_sendNotify, evrelayd_runMeshScript, evrelayd_logMeshScript,
    evrelayd_startMeshScript,
};

namespace {

constexpr std::array<const char *, 8> psEvrIfStatusNotification{
    "InterfaceUp",    "InterfaceDown",    "AddrAssigned", "AddrRemoved",
    "NeighbourAdded", "NeighbourDeleted", "RouteAdded",   "RouteDeleted",
};
constexpr size_t kAddedStatus = 4;
constexpr size_t kDeletedStatus = 5;

// Every message past the type test names the object callback.
constexpr const char *kFunc = "evrelayd_extractObj";
constexpr const char *kUnknownIf = "Unknown";
// The mesh script of a run of back-to-back reports starts this long after
// the first report that put it off, at the latest.
constexpr int64_t kMeshPutOffNs = 5 * kNsPerSecond;

// A mesh script start put off while more changes were due.
struct MeshPutOff {
    bool pending;
    int64_t deadlineNs;
};
MeshPutOff gMeshPutOff;

const char *typeName(int type)
{
    return type == RTM_NEWNEIGH ? "RTM_NEWNEIGH" : "RTM_DELNEIGH";
}

const char *statusOf(const evrelayd_station &st)
{
    return psEvrIfStatusNotification[st.type == RTM_NEWNEIGH ? kAddedStatus : kDeletedStatus];
}

bool isWan(const evrelayd_station &st)
{
    return strstr(st.ifname, kWanMarker) != nullptr;
}

// A line about the station: the text, then the station's four texts.
void logStation(int level, const char *text, const evrelayd_station &st)
{
    evrelayd_logAs(level, kFunc, "evrelayd{%s, %d}:%s with data Interface [%s] MAC [%s] IP [%s] Msg [%s] \n", text,
                   st.ifname, st.mac, st.ip, statusOf(st));
}

void logSkip(const char *reason, const evrelayd_station &st)
{
    char text[96] = {};
    snprintf(text, sizeof(text), "Skip NOTIFY_ARP_CHANGE because %s", reason);
    logStation(EVR_DEBUG, text, st);
}

uint32_t ipv4Of(struct rtnl_neigh *neigh)
{
    struct nl_addr *dst = rtnl_neigh_get_dst(neigh);
    uint32_t word = 0;
    if (rtnl_neigh_get_family(neigh) == AF_INET && dst != nullptr && nl_addr_get_len(dst) == sizeof(word))
        memcpy(&word, nl_addr_get_binary_addr(dst), sizeof(word));
    return word;
}

// Only an Ethernet address names a station: a tun device's neighbour, say,
// has an empty one.
bool hasStationAddress(struct rtnl_neigh *neigh)
{
    struct nl_addr *lladdr = rtnl_neigh_get_lladdr(neigh);
    return lladdr != nullptr && nl_addr_get_len(lladdr) == ETH_ALEN;
}

// The link-layer address text. `ip neigh del` makes the kernel send the
// deletion without one: a station reported before keeps the MAC it had.
bool gatherLinkAddress(struct rtnl_neigh *neigh, evrelayd_station &st)
{
    struct nl_addr *lladdr = rtnl_neigh_get_lladdr(neigh);
    if (hasStationAddress(neigh)) {
        nl_addr2str(lladdr, st.mac, sizeof(st.mac));
        return true;
    }
    if (lladdr != nullptr)
        return false;
    const char *known = nullptr;
    if (st.type == RTM_DELNEIGH && st.ipv4 != 0)
        known = evrelayd_knownMac(rtnl_neigh_get_ifindex(neigh), st.ipv4);
    if (known == nullptr)
        return false;
    snprintf(st.mac, sizeof(st.mac), "%s", known);
    return true;
}

void gatherInterface(struct rtnl_neigh *neigh, evrelayd_station &st)
{
    st.ifindex = rtnl_neigh_get_ifindex(neigh);
    if (st.ifindex < 0)
        st.notes |= kNoIfindex;
    else if (if_indextoname(static_cast<unsigned>(st.ifindex), st.ifname) == nullptr)
        st.notes |= kNoIfname;
    if (st.notes & (kNoIfindex | kNoIfname))
        snprintf(st.ifname, sizeof(st.ifname), "%s", kUnknownIf);
}

void gatherAddress(struct rtnl_neigh *neigh, evrelayd_station &st)
{
    struct nl_addr *dst = rtnl_neigh_get_dst(neigh);
    if (dst != nullptr) {
        nl_addr2str(dst, st.ip, sizeof(st.ip));
        return;
    }
    st.notes |= kNoDestination;
    snprintf(st.ip, sizeof(st.ip), "%s", kNoAddress);
}

// Fills the record of a change of the given type that arrives now; false
// (after its line) when the neighbour has no link-layer address.
bool gatherStation(struct rtnl_neigh *neigh, int type, evrelayd_station &st)
{
    st = evrelayd_station{};
    st.type = type;
    st.family = rtnl_neigh_get_family(neigh);
    st.ipv4 = ipv4Of(neigh);
    st.arrivedNs = evrelayd_monotonicNs();
    if (!gatherLinkAddress(neigh, st)) {
        evrelayd_logAs(EVR_DEBUG, kFunc,
                       "evrelayd{%s, %d}:Invalid MAC/Link Address Received from Kernel space in %s notification\n",
                       typeName(type));
        return false;
    }
    gatherInterface(neigh, st);
    gatherAddress(neigh, st);
    return true;
}

void logGathered(const evrelayd_station &st)
{
    const char *type = typeName(st.type);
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
                   st.ifname, st.mac, st.ip, statusOf(st));
}

// Queues the change unless the same station's latest pending change says the
// same (1, with its line); -1 when the queue is full.
int enqueue(const evrelayd_station &st)
{
    const int rc = evrelayd_queueStation(st);
    if (rc == 1)
        logStation(EVR_DEBUG, "Drop change equal to the pending one", st);
    return rc;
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
    const evrelayd_notifyValues values{st.mac, st.ifname, st.ip, statusOf(st)};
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

// What one resync queued, and what the full queue could not take.
struct ResyncCount {
    int queued;
    int dropped;
};
ResyncCount gResync;

// Read from the table, the change has nothing to wait for: the station is
// there already, or gone.
void countResync(evrelayd_station st)
{
    st.fromTable = true;
    const int rc = enqueue(st);
    if (rc == 0)
        gResync.queued++;
    else if (rc < 0)
        gResync.dropped++;
}

// One entry of the kernel's table: present, unless it has no link-layer
// address yet (or any more); the kernel's own entries of multicast and
// broadcast addresses (NOARP) are no stations. keeperd knows it already when
// it was last told of it as it is, and no change of it is pending.
void resyncEntry(struct nl_object *obj, void * /*arg*/)
{
    auto *neigh = reinterpret_cast<struct rtnl_neigh *>(obj);
    if (!hasStationAddress(neigh) || (rtnl_neigh_get_state(neigh) & NUD_NOARP) != 0)
        return;
    evrelayd_station st;
    (void)gatherStation(neigh, RTM_NEWNEIGH, st);
    if (st.ipv4 != 0)
        evrelayd_markKnownSeen(st.ifindex, st.ipv4);
    if (evrelayd_pendingOf(st.ifindex, st.ipv4) == nullptr && evrelayd_knownAs(st.ifindex, st.ipv4, st.mac))
        return;
    countResync(st);
}

int resyncMessage(struct nl_msg *msg, void * /*arg*/)
{
    if (nlmsg_hdr(msg)->nlmsg_type == RTM_NEWNEIGH)
        (void)nl_msg_parse(msg, resyncEntry, nullptr);
    return NL_OK;
}

// A station reported present that the kernel's table no longer holds.
void resyncMissing(int ifindex, uint32_t ipv4, const char *mac)
{
    evrelayd_station st{};
    st.type = RTM_DELNEIGH;
    st.family = AF_INET;
    st.ifindex = ifindex;
    st.ipv4 = ipv4;
    st.arrivedNs = evrelayd_monotonicNs();
    snprintf(st.mac, sizeof(st.mac), "%s", mac);
    if (if_indextoname(static_cast<unsigned>(ifindex), st.ifname) == nullptr)
        snprintf(st.ifname, sizeof(st.ifname), "%s", kUnknownIf);
    inet_ntop(AF_INET, &ipv4, st.ip, sizeof(st.ip));
    countResync(st);
}

// Dumps the IPv4 neighbour table on a socket of its own, so the dump never
// mixes with the event stream it repairs.
int dumpNeighbours()
{
    struct nl_sock *sock = nl_socket_alloc();
    if (sock == nullptr)
        return -NLE_NOMEM;
    // A root process could otherwise slip stations of its own into the dump.
    evrelayd_believeKernelOnly(sock);
    (void)nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, resyncMessage, nullptr);
    int rc = nl_connect(sock, NETLINK_ROUTE);
    if (rc == 0)
        rc = nl_rtgen_request(sock, RTM_GETNEIGH, AF_INET, NLM_F_DUMP);
    if (rc >= 0)
        rc = nl_recvmsgs_default(sock);
    nl_socket_free(sock);
    return rc;
}

// Reads the kernel's table and queues every station in it that keeperd
// does not know as it is, and a deletion of every known station that is
// gone. Until a dump was queued whole, it is due again.
void readNeighbourTable(const char *func, const char *what)
{
    gNeighResyncDue = false;
    gResync = ResyncCount{};
    const int rc = dumpNeighbours();
    if (rc < 0) {
        evrelayd_logAs(EVR_ERROR, func, "evrelayd{%s, %d}:Error %d: Unable to read the neighbour table\n", rc);
        // A partial table tells nothing about who left.
        evrelayd_forEachUnseenKnown(nullptr);
        return;
    }
    evrelayd_forEachUnseenKnown(resyncMissing);
    gNeighResyncDue = gResync.dropped > 0;
    evrelayd_logAs(EVR_INFO, func, "evrelayd{%s, %d}:%s of the neighbour table queued %d changes, %d dropped\n", what,
                   gResync.queued, gResync.dropped);
}

} // namespace

int evrelayd_parseMsg(struct nl_msg *msg, void *arg)
{
    gpxNlMsgHdr = nlmsg_hdr(msg);
    if (gpxNlMsgHdr == nullptr) {
        evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:Unable to Get Message Header\n");
        return -1;
    }
    // Links, addresses and routes arrive too: only neighbours meet libnl's parser.
    const int type = gpxNlMsgHdr->nlmsg_type;
    if (type != RTM_NEWNEIGH && type != RTM_DELNEIGH)
        return NL_OK;
    const int rc = nl_msg_parse(msg, evrelayd_extractObj, arg);
    if (rc < 0)
        evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:<<EVENT>> Unknown Message Type\n");
    return rc;
}

void evrelayd_extractObj(struct nl_object *obj, void * /*arg*/)
{
    const int type = gpxNlMsgHdr->nlmsg_type;
    if (type != RTM_NEWNEIGH && type != RTM_DELNEIGH)
        return;
    evrelayd_station st;
    if (!gatherStation(reinterpret_cast<struct rtnl_neigh *>(obj), type, st))
        return;
    if (enqueue(st) >= 0)
        return;
    // What a read of the kernel's table restores makes room: the stations'
    // addresses stay pending, in their place; deletions of known stations
    // come back from the read, the bridge's own entries do not matter.
    evrelayd_keepAddressedStations();
    if (!gNeighResyncDue)
        evrelayd_logAs(EVR_ERROR, kFunc, "evrelayd{%s, %d}:Station queue full, changes dropped until a resync\n");
    gNeighResyncDue = true;
    (void)enqueue(st);
}

// Mirrors the chain: IPv6 and WAN changes end before the own-address test.
bool evrelayd_needsListing(const evrelayd_station &st)
{
    return st.family != AF_INET6 && !isWan(st);
}

int64_t evrelayd_dueNs(const evrelayd_station &st)
{
    return st.arrivedNs + (evrelayd_needsListing(st) && !st.fromTable ? kNsPerSecond : 0);
}

int evrelayd_stationWaitMs(int64_t nowNs)
{
    const evrelayd_station *st = evrelayd_headStation();
    if (st == nullptr)
        return -1;
    const int64_t left = evrelayd_dueNs(*st) - nowNs;
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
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

void evrelayd_resyncNeighbours()
{
    // A dump into a queue without room would only be dropped again.
    if (evrelayd_pendingCount() > kStationQueueBound / 2)
        return;
    readNeighbourTable(__func__, "Resync");
}

void evrelayd_reportPresentStations()
{
    // Part of the start-up, as its lines say.
    readNeighbourTable("main", "Start-up read");
}
