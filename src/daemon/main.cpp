// evrelayd: relays the kernel's neighbour events of LAN stations and the PPA
// driver's TC line events to keeperd.
#include "bridge/bridge.h"
#include "core/core.h"
#include "core/log.h"
#include "daemon/loop.h"
#include "neigh/neigh.h"
#include "ppa/group.h"
#include "ppa/ppa.h"

#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/genl/ctrl.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>

namespace {

constexpr int kConnectTries = 4;
// A burst of station changes must not overrun the socket while one event is
// handled for a second or more; the kernel counts about 1 KiB per message.
constexpr int kRouteRcvBuf = 2 * 1024 * 1024;

[[noreturn]] void exitFreeingSockets(struct nl_sock *route)
{
    nl_socket_free(route);
    nl_socket_free(gpxPpaSock);
    exit(1);
}

int connectSocket(struct nl_sock *sock, int protocol)
{
    for (int i = 0; i < kConnectTries; i++) {
        const int rc = nl_connect(sock, protocol);
        if (rc >= 0)
            return 0;
        evrelayd_logAs(EVR_ERROR, "main",
                       "evrelayd{%s, %d}:Error %d: Unable to Connect using Netlink Socket.. Try One More Time\n", rc);
    }
    evrelayd_logAs(EVR_ERROR, "main", "evrelayd{%s, %d}:Unable to Connect using Netlink Socket - Exiting\n");
    return -1;
}

// Past net.core.rmem_max when we may (root), else as far as it allows.
void enlargeReceiveBuffer(struct nl_sock *sock)
{
    const int fd = nl_socket_get_fd(sock);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRouteRcvBuf, sizeof(kRouteRcvBuf)) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRouteRcvBuf, sizeof(kRouteRcvBuf));
}

void joinPpaGroup(struct nl_sock *route)
{
    const int group = genl_ctrl_resolve_grp(gpxPpaSock, kPpaFamily, kPpaGroup);
    if (group < 0) {
        evrelayd_logAs(EVR_INFO, "main",
                       "evrelayd{%s, %d}:WARNING!! Returned MCAST Group is %d, Setting up Timer to recheck\n", group);
        evrelayd_setupRecheckTimer();
        return;
    }
    const int rc = nl_socket_add_memberships(gpxPpaSock, group, 0);
    if (rc == 0) {
        evrelayd_logAs(EVR_DEBUG, "main", "evrelayd{%s, %d}:Success in Membership subscription\n");
        return;
    }
    evrelayd_logAs(EVR_ERROR, "main", "evrelayd{%s, %d}:Error in Membership subscription %d\n", rc);
    exitFreeingSockets(route);
}

} // namespace

int main(int /*argc*/, char ** /*argv*/)
{
    evrelayd_openStdDescriptors();
    evrelayd_quietSigpipe();
    evrelayd_log(EVR_DEBUG, "evrelayd{%s, %d}:START_FUNCTION \n");
    evrelayd_openlog("evrelayd", LOG_DAEMON);

    struct nl_sock *route = nl_socket_alloc();
    gpxPpaSock = nl_socket_alloc();
    if (route == nullptr || gpxPpaSock == nullptr) {
        evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:Unable to Allocate Socket...Exiting\n");
        exitFreeingSockets(route);
    }

    (void)ostrel_find_bridge();
    memset(OTL_bridge_IP, 0, sizeof(OTL_bridge_IP));
    memset(OTL_bridge_netmask, 0, sizeof(OTL_bridge_netmask));
    (void)ostrel_get_bridge_addr();

    nl_socket_disable_seq_check(route);
    nl_socket_disable_seq_check(gpxPpaSock);
    (void)nl_socket_modify_cb(route, NL_CB_VALID, NL_CB_CUSTOM, evrelayd_parseMsg, nullptr);
    (void)nl_socket_modify_cb(gpxPpaSock, NL_CB_VALID, NL_CB_CUSTOM, evrelayd_parsePpaEvent, nullptr);
    evrelayd_believeKernelOnly(route);
    evrelayd_believeKernelOnly(gpxPpaSock);

    if (connectSocket(route, NETLINK_ROUTE) != 0)
        exitFreeingSockets(route);
    enlargeReceiveBuffer(route);
    evrelayd_log(EVR_DEBUG, "evrelayd{%s, %d}:Connect using Netlink Socket for ROUTE events Successful \n");
    if (connectSocket(gpxPpaSock, NETLINK_GENERIC) != 0)
        exitFreeingSockets(route);
    evrelayd_log(EVR_DEBUG, "evrelayd{%s, %d}:Connect using Generic Netlink Socket for PPA Events Successful \n");

    const evrelayd_loopSocket routeLoop{route, nl_socket_set_nonblocking(route) == 0};
    if (!routeLoop.readable)
        evrelayd_log(EVR_CRITICAL, "evrelayd{%s, %d}:Error in Non-Block mode setting for Route Socket\n");
    const evrelayd_loopSocket ppaLoop{gpxPpaSock, nl_socket_set_nonblocking(gpxPpaSock) == 0};
    if (!ppaLoop.readable)
        evrelayd_log(EVR_CRITICAL, "evrelayd{%s, %d}:Error in Non-Block mode setting for PPA Event Socket\n");

    (void)nl_socket_add_memberships(route, RTNLGRP_LINK, RTNLGRP_NEIGH, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                    RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
    // Joined first, so that no change between the read and the join is lost.
    evrelayd_reportPresentStations();
    // Before the join: a driver unloaded right after it is noticed all the same.
    evrelayd_setupCtrlWatch();
    joinPpaGroup(route);
    evrelayd_runEventLoop(routeLoop, ppaLoop);
}
