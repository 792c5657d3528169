#include "ppa/socket.h"

#include "core/log.h"
#include "ppa/ppa.h"

#include <linux/netlink.h>
#include <netlink/genl/ctrl.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

struct nl_sock *gpxPpaSock = nullptr;

namespace {

bool gReadable = false;

void servePpa()
{
    if (nl_recvmsgs_default(gpxPpaSock) == 0)
        evrelayd_logAs(EVR_DEBUG, "main", "evrelayd{%s, %d}:PPA Event Treated\n");
}

} // namespace

bool evrelayd_ppaAlloc()
{
    gpxPpaSock = nl_socket_alloc();
    return gpxPpaSock != nullptr;
}

void evrelayd_ppaFree()
{
    nl_socket_free(gpxPpaSock);
    gpxPpaSock = nullptr;
}

void evrelayd_ppaConfigure()
{
    (void)evrelayd_listenTo(gpxPpaSock, evrelayd_parsePpaEvent);
}

int evrelayd_ppaConnect()
{
    return evrelayd_connectSocket(gpxPpaSock, NETLINK_GENERIC);
}

void evrelayd_ppaSetNonblocking()
{
    gReadable = nl_socket_set_nonblocking(gpxPpaSock) == 0;
    if (!gReadable)
        evrelayd_logAs(EVR_CRITICAL, "main", "evrelayd{%s, %d}:Error in Non-Block mode setting for PPA Event Socket\n");
}

bool evrelayd_ppaReadable()
{
    return gReadable;
}

evrelayd_ppaJoin evrelayd_joinPpaGroup(const char *func, int *code)
{
    const int group = genl_ctrl_resolve_grp(gpxPpaSock, kPpaFamily, kPpaGroup);
    if (group < 0) {
        *code = group;
        return EVR_PPA_MISSING;
    }
    const int rc = nl_socket_add_memberships(gpxPpaSock, group, 0);
    if (rc == 0) {
        evrelayd_logAs(EVR_DEBUG, func, "evrelayd{%s, %d}:Success in Membership subscription\n");
        return EVR_PPA_JOINED;
    }
    evrelayd_logAs(EVR_ERROR, func, "evrelayd{%s, %d}:Error in Membership subscription %d\n", rc);
    return EVR_PPA_REFUSED;
}

evrelayd_source evrelayd_ppaSource()
{
    return {gReadable ? nl_socket_get_fd(gpxPpaSock) : -1, servePpa};
}
