#include "ppa/socket.h"

#include "core/log.h"
#include "ppa/ppa.h"

#include <linux/netlink.h>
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

void afterPpaReceive(int rc)
{
    if (rc == 0)
        evrelayd_log(EVR_DEBUG, AS_MAIN, "PPA Event Treated\n");
}

} // namespace

evrelayd_nlSocket gpxPpaSock;

void evrelayd_ppaSocket::configure(evrelayd_tcQueue &tc)
{
    (void)gpxPpaSock.hearNotifications(evrelayd_parsePpaEvent, &tc);
}

int evrelayd_ppaSocket::connect()
{
    if (gpxPpaSock.connectAtStart(NETLINK_GENERIC) != 0)
        return -1;
    gpxPpaSock.growReceiveBuffer(kPpaRcvBuf);
    return 0;
}

void evrelayd_ppaSocket::setNonblocking()
{
    readable_ = gpxPpaSock.setNonblocking() == 0;
    if (!readable_)
        evrelayd_log(EVR_CRITICAL, AS_MAIN, "Error in Non-Block mode setting for PPA Event Socket\n");
}

bool evrelayd_ppaSocket::messagesWaiting() const
{
    struct pollfd pfd {};
    pfd.fd = gpxPpaSock.fd();
    pfd.events = POLLIN;
    return readable_ && poll(&pfd, 1, 0) > 0;
}

// Reads everything the socket holds, as the routing socket is read.
void evrelayd_ppaSocket::serve()
{
    gpxPpaSock.drain("PPA", "TC", afterPpaReceive);
}
