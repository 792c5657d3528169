#include "core/nlsocket.h"

#include "core/core.h"
#include "core/log.h"
#include "core/platform.h"

#include <cstdint>
#include <cstdlib>
#include <linux/genetlink.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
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
// Another sender's datagrams dropped in a row before a receive gives up.
constexpr int kForgedPerReceive = 64;
// Receives in one drain.
constexpr int kMaxDrain = 8192;

int64_t gLastWarningNs = -1;
unsigned gForgedCount = 0;
// Whether this receiveDatagram has had its datagram.
bool gDatagramTaken EVR_IN_DATA = false;

// The messages libnl would make of a datagram.
unsigned messagesIn(const unsigned char *buf, int len)
{
    unsigned count = 0;
    // nlmsg_next takes the header without const; it only reads it.
    for (auto *hdr = reinterpret_cast<struct nlmsghdr *>(const_cast<unsigned char *>(buf)); nlmsg_ok(hdr, len);
         hdr = nlmsg_next(hdr, &len))
        ++count;
    return count;
}

// libnl's receive, handing libnl only the kernel's datagrams: another
// sender's is dropped before libnl counts a message of it, as libnl would
// count it even when a callback skips it, and a read of answers takes that
// count for their end. After a flood of them the receive gives up with
// nothing read: a dump goes on at its next step, a drain at its next receive.
int receiveFromKernel(struct nl_sock *sock, struct sockaddr_nl *from, unsigned char **buf, struct ucred **creds)
{
    for (int i = 0; i < kForgedPerReceive; i++) {
        const int n = nl_recv(sock, from, buf, creds);
        if (n <= 0 || evrelayd_checkSender(from, *buf, n))
            return n;
        free(*buf);
        *buf = nullptr;
        free(*creds);
        *creds = nullptr;
    }
    return 0;
}

// libnl's reader asks for the next datagram for as long as the dump goes on;
// a second ask within one receive is told there is none, which ends it.
int receiveOne(struct nl_sock *sock, struct sockaddr_nl *from, unsigned char **buf, struct ucred **creds)
{
    if (gDatagramTaken)
        return 0;
    gDatagramTaken = true;
    return receiveFromKernel(sock, from, buf, creds);
}

} // namespace

bool evrelayd_checkSender(const struct sockaddr_nl *src, const unsigned char *buf, int len)
{
    if (src->nl_pid == 0)
        return true;
    const unsigned messages = messagesIn(buf, len);
    // Nothing libnl would have taken for a message: nothing to say.
    if (messages == 0)
        return false;
    gForgedCount += messages;
    const int64_t now = evrelayd_monotonicNs();
    if (gLastWarningNs < 0 || now - gLastWarningNs >= kWarnIntervalNs) {
        gLastWarningNs = now;
        evrelayd_log(EVR_WARNING, AS_CHECK_SENDER,
                     "Dropped a message from port id %u: only the kernel's are handled (%u so far)\n",
                     static_cast<unsigned>(src->nl_pid), gForgedCount);
    }
    return false;
}

void evrelayd_believeKernelOnly(struct nl_sock *sock)
{
    struct nl_cb *cb = nl_socket_get_cb(sock);
    nl_cb_overwrite_recv(cb, receiveFromKernel);
    nl_cb_put(cb);
}

int evrelayd_requestDump(struct nl_sock *sock, int type, int family)
{
    struct rtgenmsg gen {};
    gen.rtgen_family = static_cast<unsigned char>(family);
    return nl_send_simple(sock, type, NLM_F_DUMP, &gen, sizeof(gen));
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

int evrelayd_nlSocket::hearNotifications(evrelayd_nlValid valid, void *arg)
{
    nl_socket_disable_seq_check(sock_);
    // libnl reads each datagram into 16 KiB of heap by default, and the page
    // past so large a block stays dirty for good. A small one grows for a
    // datagram that needs more: libnl peeks at the size first.
    (void)nl_socket_set_msg_buf_size(sock_, kReceiveSize);
    nl_socket_enable_msg_peek(sock_);
    evrelayd_believeKernelOnly(sock_);
    return nl_socket_modify_cb(sock_, NL_CB_VALID, NL_CB_CUSTOM, valid, arg);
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
        evrelayd_log(EVR_ERROR, AS_MAIN, "Error %d: Unable to Connect using Netlink Socket.. Try One More Time\n", rc);
    }
    evrelayd_log(EVR_ERROR, AS_MAIN, "Unable to Connect using Netlink Socket - Exiting\n");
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

// ENOBUFS, which libnl makes -NLE_NOMEM, is the kernel's word that it dropped
// messages for want of room.
bool evrelayd_nlSocket::drain(const char *name, const char *events, void (*after)(int rc))
{
    bool overrun = false;
    for (int i = 0; i < kMaxDrain; i++) {
        const int rc = receive();
        if (rc == -NLE_AGAIN)
            break;
        if (rc == -NLE_NOMEM) {
            overrun = true;
            evrelayd_log(EVR_ERROR, AS_MAIN, "Error %d: %s Socket receive buffer overrun, %s events were lost\n", rc,
                         name, events);
        }
        if (after != nullptr)
            after(rc);
    }
    return overrun;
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
