#include "core/nlsocket.h"

#include "core/core.h"
#include "core/log.h"
#include "core/platform.h"

#include <cstdint>
#include <linux/genetlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>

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
// Whether this receiveDatagram has had its datagram.
bool gDatagramTaken EVR_IN_DATA = false;

// libnl's reader asks for the next datagram for as long as the dump goes on;
// a second ask within one receive is told there is none, which ends it.
int receiveOne(struct nl_sock *sock, struct sockaddr_nl *from, unsigned char **buf, struct ucred **creds)
{
    if (gDatagramTaken)
        return 0;
    gDatagramTaken = true;
    return nl_recv(sock, from, buf, creds);
}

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

// libnl builds each request in a page of its own by default, which calloc
// writes whole.
void evrelayd_smallRequests()
{
    nlmsg_set_default_size(kRequestSize);
}

bool evrelayd_nlSocket::alloc()
{
    close();
    sock_ = nl_socket_alloc();
    return sock_ != nullptr;
}

void evrelayd_nlSocket::close()
{
    nl_socket_free(sock_);
    sock_ = nullptr;
}

int evrelayd_nlSocket::fd() const
{
    return sock_ != nullptr ? nl_socket_get_fd(sock_) : -1;
}

int evrelayd_nlSocket::hearNotifications(evrelayd_nlValid valid)
{
    nl_socket_disable_seq_check(sock_);
    // libnl reads each datagram into 16 KiB of heap by default, and the page
    // past so large a block stays dirty for good. A small one grows for a
    // datagram that needs more: libnl peeks at the size first.
    (void)nl_socket_set_msg_buf_size(sock_, kReceiveSize);
    nl_socket_enable_msg_peek(sock_);
    evrelayd_believeKernelOnly(sock_);
    return nl_socket_modify_cb(sock_, NL_CB_VALID, NL_CB_CUSTOM, valid, nullptr);
}

void evrelayd_nlSocket::hearAnswers(evrelayd_nlValid valid, void *arg)
{
    evrelayd_believeKernelOnly(sock_);
    (void)nl_socket_modify_cb(sock_, NL_CB_VALID, NL_CB_CUSTOM, valid, arg);
}

int evrelayd_nlSocket::connectAtStart(int protocol)
{
    for (int i = 0; i < kConnectTries; i++) {
        const int rc = nl_connect(sock_, protocol);
        if (rc >= 0)
            return 0;
        evrelayd_logAs(EVR_ERROR, "main",
                       "evrelayd{%s, %d}:Error %d: Unable to Connect using Netlink Socket.. Try One More Time\n", rc);
    }
    evrelayd_logAs(EVR_ERROR, "main", "evrelayd{%s, %d}:Unable to Connect using Netlink Socket - Exiting\n");
    return -1;
}

int evrelayd_nlSocket::connect(int protocol)
{
    return nl_connect(sock_, protocol);
}

void evrelayd_nlSocket::growReceiveBuffer(int bytes)
{
    if (setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
        (void)setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

int evrelayd_nlSocket::setNonblocking()
{
    return nl_socket_set_nonblocking(sock_);
}

int evrelayd_nlSocket::receive()
{
    return nl_recvmsgs_default(sock_);
}

void evrelayd_nlSocket::receiveByDatagram()
{
    struct nl_cb *cb = nl_socket_get_cb(sock_);
    nl_cb_overwrite_recv(cb, receiveOne);
    nl_cb_put(cb);
}

int evrelayd_nlSocket::receiveDatagram()
{
    gDatagramTaken = false;
    // The report, unlike nl_recvmsgs, tells the dump's end from a pause.
    struct nl_cb *cb = nl_socket_get_cb(sock_);
    const int rc = nl_recvmsgs_report(sock_, cb);
    nl_cb_put(cb);
    return rc;
}
