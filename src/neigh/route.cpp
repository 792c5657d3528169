#include "neigh/route.h"

#include "core/log.h"
#include "neigh/chain.h"
#include "neigh/queue.h"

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

} // namespace

int evrelayd_parseMsg(struct nl_msg *msg, void *arg)
{
    gpxNlMsgHdr = nlmsg_hdr(msg);
    if (gpxNlMsgHdr == nullptr) {
        evrelayd_log(EVR_ERROR, AS_PARSE_MSG, "Unable to Get Message Header\n");
        return -1;
    }
    // Links, addresses and routes arrive too: only neighbours are parsed.
    const int type = gpxNlMsgHdr->nlmsg_type;
    if (type != RTM_NEWNEIGH && type != RTM_DELNEIGH)
        return NL_OK;
    evrelayd_neighbour neigh{};
    const int rc = evrelayd_parseNeighbour(gpxNlMsgHdr, neigh);
    if (rc < 0) {
        evrelayd_log(EVR_ERROR, AS_PARSE_MSG, "<<EVENT>> Unknown Message Type\n");
        return rc;
    }
    evrelayd_extractObj(neigh, arg);
    return NL_OK;
}

void evrelayd_extractObj(const evrelayd_neighbour &neigh, void *arg)
{
    static_cast<evrelayd_neighbours *>(arg)->extract(neigh, gpxNlMsgHdr->nlmsg_type);
}

void evrelayd_neighbours::extract(const evrelayd_neighbour &neigh, int type)
{
    evrelayd_station st;
    evrelayd_ifnames names(kernelNames_);
    if (!evrelayd_gatherStation(neigh, type, {queue_, known_}, names, st))
        return;
    resync_.noteStationChange();
    if (queue_.queue(st) >= 0)
        return;
    // What a read of the kernel's table restores makes room: the stations'
    // addresses stay pending, in their place; deletions of known stations
    // come back from the read, the bridge's own entries do not matter.
    queue_.keepAddressed();
    if (resync_.request())
        evrelayd_log(EVR_ERROR, AS_EXTRACT_OBJ, "Station queue full, changes dropped until a resync\n");
    (void)queue_.queue(st);
}

// Start-up's steps, of the same shape as the PPA socket's (ppa/socket.cpp):
// each subsystem keeps its socket to itself, so start-up asks each owner.
bool evrelayd_neighbours::alloc()
{
    return route_.alloc();
}

void evrelayd_neighbours::free()
{
    route_.close();
}

void evrelayd_neighbours::configure()
{
    (void)route_.hearNotifications(evrelayd_parseMsg, this);
}

int evrelayd_neighbours::connect()
{
    if (route_.connectAtStart(NETLINK_ROUTE) != 0)
        return -1;
    route_.growReceiveBuffer(kRouteRcvBuf);
    return 0;
}

void evrelayd_neighbours::setNonblocking()
{
    readable_ = route_.setNonblocking() == 0;
    if (!readable_)
        evrelayd_log(EVR_CRITICAL, AS_MAIN, "Error in Non-Block mode setting for Route Socket\n");
}

void evrelayd_neighbours::join()
{
    (void)nl_socket_add_memberships(route_.get(), RTNLGRP_LINK, RTNLGRP_NEIGH, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                    RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
    // Joined first, so that no change between the read and the join is lost.
    resync_.reportPresentStations();
}

evrelayd_source evrelayd_neighbours::source() const
{
    return {readable_ ? route_.fd() : -1, serveRoute_};
}

// Reads everything the socket holds, so the kernel never drops notifications
// while queued changes are handled; the routing events lost to an overrun
// come back from a read of the table.
void evrelayd_neighbours::serveRoute()
{
    if (route_.drain("Route", "routing"))
        (void)resync_.request();
}

// A change that may not go yet, and a resync that waits for the clients,
// wait for a client's end, a listing's or a kept notification's delivery,
// which wake the loop themselves.
int64_t evrelayd_neighbours::dueNs(int64_t nowNs)
{
    if (resync_.wanted())
        return outbox_.idle() ? nowNs : mesh_.dueNs();
    return evrelayd_chainDueNs({queue_, known_, outbox_, mesh_, listing_});
}

// A resync waits until nothing is on its way, so that it compares the table
// with all keeperd was told.
void evrelayd_neighbours::serve(int64_t nowNs)
{
    // keeperd takes notifications again: the table tells what was set aside.
    if (outbox_.takeTellAgain(nowNs))
        (void)resync_.request();
    if (resync_.wanted()) {
        if (!outbox_.idle())
            return;
        resync_.resyncNeighbours();
    }
    evrelayd_runChain({queue_, known_, outbox_, mesh_, listing_}, nowNs);
}
