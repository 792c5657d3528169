// Neighbour (ARP) table changes of LAN stations, reported to keeperd.
#include "neigh/neigh.h"
#include "core/core.h"
#include "core/log.h"
#include "notify/notify.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/route/neighbour.h>
#include <sys/socket.h>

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

struct Station {
    char mac[64];
    char status[32];
    char ifname[16];
    char ip[64];
};

const char *typeName(int type)
{
    return type == RTM_NEWNEIGH ? "RTM_NEWNEIGH" : "RTM_DELNEIGH";
}

// A "Skip" line: the reason, then the station's four texts.
void logSkip(const char *reason, const Station &st)
{
    evrelayd_logAs(EVR_DEBUG, kFunc,
                   "evrelayd{%s, %d}:Skip NOTIFY_ARP_CHANGE because %s with data Interface [%s] MAC [%s] IP [%s] Msg [%s] \n",
                   reason, st.ifname, st.mac, st.ip, st.status);
}

void gatherInterface(struct rtnl_neigh *neigh, const char *type, Station &st)
{
    const int index = rtnl_neigh_get_ifindex(neigh);
    if (index < 0) {
        evrelayd_logAs(EVR_DEBUG, kFunc, "evrelayd{%s, %d}:Fail rtnl_neigh_get_ifindex (%s) \n", type);
        snprintf(st.ifname, sizeof(st.ifname), "%s", kUnknownIf);
        return;
    }
    if (if_indextoname(static_cast<unsigned>(index), st.ifname) == nullptr) {
        evrelayd_logAs(EVR_DEBUG, kFunc,
                       "evrelayd{%s, %d}:Invalid Interface Name Received from Kernel space in %s notification\n", type);
        snprintf(st.ifname, sizeof(st.ifname), "%s", kUnknownIf);
    }
}

void gatherAddress(struct rtnl_neigh *neigh, const char *type, Station &st)
{
    struct nl_addr *dst = rtnl_neigh_get_dst(neigh);
    if (dst != nullptr) {
        nl_addr2str(dst, st.ip, sizeof(st.ip));
        return;
    }
    evrelayd_logAs(EVR_DEBUG, kFunc,
                   "evrelayd{%s, %d}:Invalid Distant IP Address Received from Kernel space in %s notification\n", type);
    snprintf(st.ip, sizeof(st.ip), "%s", kNoAddress);
}

// Fills the station record; false when the neighbour has no link-layer address.
bool gatherStation(struct rtnl_neigh *neigh, int type, Station &st)
{
    struct nl_addr *lladdr = rtnl_neigh_get_lladdr(neigh);
    if (lladdr == nullptr) {
        evrelayd_logAs(EVR_DEBUG, kFunc,
                       "evrelayd{%s, %d}:Invalid MAC/Link Address Received from Kernel space in %s notification\n",
                       typeName(type));
        return false;
    }
    nl_addr2str(lladdr, st.mac, sizeof(st.mac));
    const size_t status = type == RTM_NEWNEIGH ? kAddedStatus : kDeletedStatus;
    snprintf(st.status, sizeof(st.status), "%s", psEvrIfStatusNotification[status]);
    gatherInterface(neigh, typeName(type), st);
    gatherAddress(neigh, typeName(type), st);
    return true;
}

// Why the station is not reported, or null when it is. The own-address test
// pauses a second, so it runs only for non-WAN stations.
const char *skipReason(const Station &st)
{
    if (strstr(st.ifname, "eth1") != nullptr)
        return "interface is WAN";
    if (ostrel_check_MAC_is_mine(st.mac) != 0)
        return "ostrel_check_MAC_is_mine returns true";
    if (ostrel_is_mcast_ethaddr(st.mac) != 0)
        return "ostrel_is_mcast_ethaddr returns true";
    if (ostrel_check_IP_is_LAN_network(st.ip) == 0)
        return "ostrel_check_IP_is_LAN_network returns false";
    return nullptr;
}

// Wired (or address-less) stations are ARP changes, all others mesh events.
void reportStation(const Station &st)
{
    const evrelayd_notifyValues values{{st.mac, st.ifname, st.ip, st.status}, 0};
    const bool noAddress = strcmp(st.ip, kNoAddress) == 0;
    if (noAddress || ostrel_check_interface_is_ethernet(st.mac) != 0) {
        evrelayd_sendNotify(kFunc, NOTIFY_ARP_CHANGE, values);
        if (!noAddress)
            evrelayd_runMeshScript();
        return;
    }
    evrelayd_sendNotify(kFunc, NOTIFY_OSTREL_FROM_TESSERA, values);
    evrelayd_runMeshScript();
    logSkip("ostrel_check_interface_is_ethernet returns false", st);
}

} // namespace

int evrelayd_parseMsg(struct nl_msg *msg, void *arg)
{
    gpxNlMsgHdr = nlmsg_hdr(msg);
    if (gpxNlMsgHdr == nullptr) {
        evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:Unable to Get Message Header\n");
        return -1;
    }
    const int rc = nl_msg_parse(msg, evrelayd_extractObj, arg);
    if (rc < 0)
        evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:<<EVENT>> Unknown Message Type\n");
    return rc;
}

void evrelayd_extractObj(struct nl_object *obj, void * /*arg*/)
{
    Station st{};
    // Links, addresses and routes arrive here too; they are not neighbours.
    const int type = gpxNlMsgHdr->nlmsg_type;
    if (type != RTM_NEWNEIGH && type != RTM_DELNEIGH)
        return;
    auto *neigh = reinterpret_cast<struct rtnl_neigh *>(obj);
    if (!gatherStation(neigh, type, st))
        return;
    evrelayd_log(EVR_DEBUG,
                 "evrelayd{%s, %d}:Received ARP table change event Interface [%s] MAC [%s] IP [%s] Msg [%s] \n",
                 st.ifname, st.mac, st.ip, st.status);
    if (rtnl_neigh_get_family(neigh) == AF_INET6)
        return;
    const char *reason = skipReason(st);
    if (reason != nullptr) {
        logSkip(reason, st);
        return;
    }
    reportStation(st);
}
