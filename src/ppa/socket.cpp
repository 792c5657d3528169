/*
 * Start-up allocates, configures and connects one generic netlink socket, then makes it
 * non-blocking; the outcome of that last step decides whether the loop gets its descriptor or -1.
 * Received messages go to evrelayd_parsePpaEvent. The join resolves the group by a request on this
 * same socket, so the answer shares its queue with TC messages.
 */
#include "ppa/socket.h"

#include "core/log.h"
#include "core/nlsocket.h"
#include "ppa/ppa.h"

#include <linux/netlink.h>
#include <netlink/genl/ctrl.h>
#include <netlink/socket.h>
#include <poll.h>

namespace {

// The PPA socket: start-up's, and the recheck timer's through the group's join.
evrelayd_nlSocket gpxPpaSock;
bool gReadable = false;

void servePpa()
{
    if (gpxPpaSock.receive() == 0)
        evrelayd_logAs(EVR_DEBUG, "main", "evrelayd{%s, %d}:PPA Event Treated\n");
}

} // namespace

// Start-up's steps, of the same shape as the routing socket's
// (neigh/route.cpp): each subsystem keeps its socket to itself.
bool evrelayd_ppaAlloc()
{
    return gpxPpaSock.alloc();
}

void evrelayd_ppaFree()
{
    gpxPpaSock.close();
}

void evrelayd_ppaConfigure()
{
    (void)gpxPpaSock.hearNotifications(evrelayd_parsePpaEvent);
}

int evrelayd_ppaConnect()
{
    return gpxPpaSock.connectAtStart(NETLINK_GENERIC);
}

void evrelayd_ppaSetNonblocking()
{
    gReadable = gpxPpaSock.setNonblocking() == 0;
    if (!gReadable)
        evrelayd_logAs(EVR_CRITICAL, "main", "evrelayd{%s, %d}:Error in Non-Block mode setting for PPA Event Socket\n");
}

bool evrelayd_ppaMessagesWaiting()
{
    struct pollfd pfd {};
    pfd.fd = gpxPpaSock.fd();
    pfd.events = POLLIN;
    // Timeout 0 makes this a look that never holds up the loop; a failed poll, -1, counts as
    // nothing waiting.
    return gReadable && poll(&pfd, 1, 0) > 0;
}

evrelayd_ppaJoin evrelayd_joinPpaGroup(const char *func, int *code)
{
    const int group = genl_ctrl_resolve_grp(gpxPpaSock.get(), kPpaFamily, kPpaGroup);
    // Negative is libnl's error code; *code is written on this path only.
    if (group < 0) {
        *code = group;
        return EVR_PPA_MISSING;
    }
    // The trailing 0 ends libnl's variable list of groups.
    const int rc = nl_socket_add_memberships(gpxPpaSock.get(), group, 0);
    if (rc == 0) {
        evrelayd_logAs(EVR_DEBUG, func, "evrelayd{%s, %d}:Success in Membership subscription\n");
        return EVR_PPA_JOINED;
    }
    evrelayd_logAs(EVR_ERROR, func, "evrelayd{%s, %d}:Error in Membership subscription %d\n", rc);
    return EVR_PPA_REFUSED;
}

evrelayd_source evrelayd_ppaSource()
{
    return {gReadable ? gpxPpaSock.fd() : -1, servePpa};
}
