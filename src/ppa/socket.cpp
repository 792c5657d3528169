#include "ppa/socket.h"

#include "core/log.h"
#include "core/nlsocket.h"
#include "ppa/ppa.h"

#include <linux/netlink.h>
#include <netlink/genl/ctrl.h>
#include <netlink/socket.h>
#include <poll.h>

namespace {

// A TC message is 52 bytes, but the kernel charges the receive buffer with
// the whole of its buffer, 768 bytes (measured with the stand-in driver),
// so libnl's 64 KiB hold 85 of them. The loop may be held for a mesh
// script's 30 s bound: 1,024 messages are some thirty a second for as long,
// far past what a flapping line sends. The buffer is a limit, not memory
// taken while the socket is read. The kernel doubles what it is asked for.
constexpr int kTcMessageCost = 768;
constexpr int kTcBurst = 1024;
constexpr int kPpaRcvBuf = kTcBurst * kTcMessageCost / 2;

// The PPA socket: start-up's, and the recheck timer's through the group's join.
evrelayd_nlSocket gpxPpaSock;
bool gReadable = false;

void afterPpaReceive(int rc)
{
    if (rc == 0)
        evrelayd_log(EVR_DEBUG, AS_MAIN, "PPA Event Treated\n");
}

// Reads everything the socket holds, as the routing socket is read.
void servePpa()
{
    gpxPpaSock.drain("PPA", "TC", afterPpaReceive);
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
    if (gpxPpaSock.connectAtStart(NETLINK_GENERIC) != 0)
        return -1;
    gpxPpaSock.growReceiveBuffer(kPpaRcvBuf);
    return 0;
}

void evrelayd_ppaSetNonblocking()
{
    gReadable = gpxPpaSock.setNonblocking() == 0;
    if (!gReadable)
        evrelayd_log(EVR_CRITICAL, AS_MAIN, "Error in Non-Block mode setting for PPA Event Socket\n");
}

bool evrelayd_ppaMessagesWaiting()
{
    struct pollfd pfd {};
    pfd.fd = gpxPpaSock.fd();
    pfd.events = POLLIN;
    return gReadable && poll(&pfd, 1, 0) > 0;
}

evrelayd_ppaJoin evrelayd_joinPpaGroup(evrelayd_readerName as, int *code)
{
    const int group = genl_ctrl_resolve_grp(gpxPpaSock.get(), kPpaFamily, kPpaGroup);
    if (group < 0) {
        *code = group;
        return EVR_PPA_MISSING;
    }
    const int rc = nl_socket_add_memberships(gpxPpaSock.get(), group, 0);
    if (rc == 0) {
        evrelayd_log(EVR_DEBUG, as, "Success in Membership subscription\n");
        return EVR_PPA_JOINED;
    }
    evrelayd_log(EVR_ERROR, as, "Error in Membership subscription %d\n", rc);
    return EVR_PPA_REFUSED;
}

evrelayd_source evrelayd_ppaSource()
{
    return {gReadable ? gpxPpaSock.fd() : -1, servePpa};
}
