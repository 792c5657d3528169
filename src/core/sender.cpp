// Our netlink sockets: connected, and believing only the kernel. Any root
// process may send a netlink datagram straight to one of them, and the
// header's nlmsg_pid is whatever the sender wrote. The datagram's source
// address, which libnl keeps with every message, is the real sender; the
// kernel's port id is 0.
#include "core/core.h"

#include "core/log.h"
#include "core/platform.h"

#include <cstdint>
#include <linux/genetlink.h>
#include <netlink/msg.h>
#include <netlink/socket.h>

namespace {

// A flood of forged messages must not become a flood of lines.
constexpr int64_t kWarnIntervalNs = kNsPerSecond;
constexpr int kConnectTries = 4;
// The longest request the daemon makes: the headers and a family name.
constexpr size_t kRequestSize = NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + GENL_NAMSIZ;
// A notification is a few hundred bytes; a link's may be more.
constexpr size_t kReceiveSize = 1024;

int64_t gLastWarningNs = -1;
unsigned gForgedCount = 0;

} // namespace

int evrelayd_checkSender(struct nl_msg *msg, void * /*arg*/)
{
    const struct sockaddr_nl *src = nlmsg_get_src(msg);
    if (src->nl_pid == 0)
        return NL_OK;
    ++gForgedCount;
    const int64_t now = evrelayd_monotonicNs();
    if (gLastWarningNs < 0 || now - gLastWarningNs >= kWarnIntervalNs) {
        gLastWarningNs = now;
        evrelayd_log(EVR_WARNING,
                     "evrelayd{%s, %d}:Dropped a message from port id %u: only the kernel's are handled (%u so far)\n",
                     static_cast<unsigned>(src->nl_pid), gForgedCount);
    }
    // Skips this message only; the rest of the datagram is looked at in turn.
    return NL_SKIP;
}

void evrelayd_believeKernelOnly(struct nl_sock *sock)
{
    (void)nl_socket_modify_cb(sock, NL_CB_MSG_IN, NL_CB_CUSTOM, evrelayd_checkSender, nullptr);
}

int evrelayd_listenTo(struct nl_sock *sock, int (*valid)(struct nl_msg *msg, void *arg))
{
    nl_socket_disable_seq_check(sock);
    // libnl reads each datagram into 16 KiB of heap by default, and the page
    // past so large a block stays dirty for good. A small one grows for a
    // datagram that needs more: libnl peeks at the size first.
    (void)nl_socket_set_msg_buf_size(sock, kReceiveSize);
    nl_socket_enable_msg_peek(sock);
    evrelayd_believeKernelOnly(sock);
    return nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, valid, nullptr);
}

// libnl builds each request in a page of its own by default, which calloc
// writes whole.
void evrelayd_smallRequests()
{
    nlmsg_set_default_size(kRequestSize);
}

int evrelayd_connectSocket(struct nl_sock *sock, int protocol)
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
