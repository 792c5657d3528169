#include "neigh/route.h"

#include "core/log.h"
#include "core/nlsocket.h"
#include "neigh/chain.h"
#include "neigh/gather.h"
#include "neigh/known.h"
#include "neigh/queue.h"
#include "neigh/resync.h"

#include "notify/outbox.h"

#include <algorithm>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>

namespace {

// A burst of station changes must not overrun the socket while one change is
// handled; the kernel counts about 1 KiB per message.
constexpr int kRouteRcvBuf = 2 * 1024 * 1024;

evrelayd_nlSocket gRoute;
bool gReadable = false;

// The routing events lost to an overrun come back from a read of the table.
void afterRouteReceive(int rc)
{
    if (rc == -NLE_NOMEM)
        (void)evrelayd_requestResync();
}

// Reads everything the socket holds, so the kernel never drops notifications
// while queued changes are handled.
void serveRoute()
{
    gRoute.drain("Route", "routing", afterRouteReceive);
}

} // namespace

int evrelayd_parseMsg(struct nl_msg *msg, void *arg)
{
    gpxNlMsgHdr = nlmsg_hdr(msg);
    if (gpxNlMsgHdr == nullptr) {
        evrelayd_log(EVR_ERROR, AS_PARSE_MSG, "Unable to Get Message Header\n");
        return -1;
    }
    // Links, addresses and routes arrive too: only neighbours meet libnl's parser.
    const int type = gpxNlMsgHdr->nlmsg_type;
    if (type != RTM_NEWNEIGH && type != RTM_DELNEIGH)
        return NL_OK;
    const int rc = nl_msg_parse(msg, evrelayd_extractObj, arg);
    if (rc < 0)
        evrelayd_log(EVR_ERROR, AS_PARSE_MSG, "<<EVENT>> Unknown Message Type\n");
    return rc;
}

void evrelayd_extractObj(struct nl_object *obj, void * /*arg*/)
{
    const int type = gpxNlMsgHdr->nlmsg_type;
    if (type != RTM_NEWNEIGH && type != RTM_DELNEIGH)
        return;
    evrelayd_station st;
    if (!evrelayd_gatherStation(reinterpret_cast<struct rtnl_neigh *>(obj), type, st))
        return;
    evrelayd_noteStationChange();
    if (evrelayd_queueStation(st) >= 0)
        return;
    // What a read of the kernel's table restores makes room: the stations'
    // addresses stay pending, in their place; deletions of known stations
    // come back from the read, the bridge's own entries do not matter.
    evrelayd_keepAddressedStations();
    if (evrelayd_requestResync())
        evrelayd_log(EVR_ERROR, AS_EXTRACT_OBJ, "Station queue full, changes dropped until a resync\n");
    (void)evrelayd_queueStation(st);
}

// Start-up's steps, of the same shape as the PPA socket's (ppa/socket.cpp):
// each subsystem keeps its socket to itself, so start-up asks each owner.
bool evrelayd_routeAlloc()
{
    return gRoute.alloc();
}

void evrelayd_routeFree()
{
    gRoute.close();
}

void evrelayd_routeConfigure()
{
    (void)gRoute.hearNotifications(evrelayd_parseMsg);
}

int evrelayd_routeConnect()
{
    if (gRoute.connectAtStart(NETLINK_ROUTE) != 0)
        return -1;
    gRoute.growReceiveBuffer(kRouteRcvBuf);
    return 0;
}

void evrelayd_routeSetNonblocking()
{
    gReadable = gRoute.setNonblocking() == 0;
    if (!gReadable)
        evrelayd_log(EVR_CRITICAL, AS_MAIN, "Error in Non-Block mode setting for Route Socket\n");
}

void evrelayd_routeJoin()
{
    (void)nl_socket_add_memberships(gRoute.get(), RTNLGRP_LINK, RTNLGRP_NEIGH, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                    RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
    // Joined first, so that no change between the read and the join is lost.
    evrelayd_reportPresentStations();
}

evrelayd_source evrelayd_routeSource()
{
    return {gReadable ? gRoute.fd() : -1, serveRoute};
}

// A change that may not go yet, and a resync that waits for the clients,
// wait for a client's end, a listing's or a kept notification's delivery,
// which wake the loop themselves.
int64_t evrelayd_stationDueNs(int64_t nowNs)
{
    const int64_t meshNs = evrelayd_meshScriptDueNs();
    const evrelayd_station *st = evrelayd_headStation();
    if (evrelayd_resyncWanted())
        return evrelayd_deliveriesIdle() ? nowNs : meshNs;
    if (st != nullptr && evrelayd_headMayGo() && !evrelayd_headAwaitsListing())
        return std::min(meshNs, evrelayd_dueNs(*st));
    return meshNs;
}

// What keeperd was told is learnt first; a resync waits until nothing is on
// its way, so that it compares the table with all keeperd was told.
void evrelayd_serveStations(int64_t nowNs)
{
    evrelayd_learnDeliveries();
    // keeperd takes notifications again: the table tells what was set aside.
    if (evrelayd_takeTellAgain(nowNs))
        (void)evrelayd_requestResync();
    if (evrelayd_resyncWanted()) {
        if (!evrelayd_deliveriesIdle())
            return;
        evrelayd_resyncNeighbours();
    }
    evrelayd_runChain(nowNs);
}
