#include "core/nlsocket.h"

#include "core/core.h"
#include "core/log.h"
#include "core/platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <linux/genetlink.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A flood of forged messages must not become a flood of lines.
constexpr int64_t kWarnIntervalNs = kNsPerSecond;
constexpr int kConnectTries = 4;
// The longest request the daemon makes: the headers and a family name.
constexpr size_t kRequestSize = NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + GENL_NAMSIZ;
// The first buffer a notification is read into: a notification is a few
// hundred bytes, a link's may be more.
constexpr size_t kNotificationBuffer = 1024;
// An answer's: libnl's own, four pages. The kernel makes each datagram of a
// dump as large as the largest buffer its reader has offered.
constexpr size_t kAnswerPages = 4;
// Another sender's datagrams dropped in a row before a receive gives up.
constexpr int kForgedPerReceive = 64;
// Receives in one drain.
constexpr int kMaxDrain = 8192;

int64_t gLastWarningNs = -1;
unsigned gForgedCount = 0;
// Whether this receiveDatagram has had its datagram, what its read gave,
// and whether libnl asked for another (the dump went on).
bool gDatagramTaken EVR_IN_DATA = false;
int gDatagramRead EVR_IN_DATA = 0;
bool gDatagramAskedAgain EVR_IN_DATA = false;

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

// One recvfrom of the datagram that waits, again when a signal cut it
// short: its length (with MSG_TRUNC the whole of it), or a libnl code.
int receiveInto(int fd, unsigned char *buf, size_t size, int flags, struct sockaddr_nl *from)
{
    for (;;) {
        socklen_t len = sizeof(*from);
        const ssize_t n = recvfrom(fd, buf, size, flags, reinterpret_cast<struct sockaddr *>(from), &len);
        if (n >= 0)
            return len == sizeof(*from) ? static_cast<int>(n) : -NLE_NOADDR;
        if (errno != EINTR)
            return -nl_syserr2nlerr(errno);
    }
}

// The datagram that waits, read whole into a buffer of malloc's as large as
// it: a peek with room for first bytes learns its length, then the read
// takes it. Its length, or a libnl code: -NLE_AGAIN when none waits,
// -NLE_NOMEM when the kernel dropped messages for want of room (ENOBUFS) or
// there was no memory. *buf is set only for a datagram of some bytes.
int readDatagram(int fd, size_t first, struct sockaddr_nl *from, unsigned char **buf)
{
    auto *data = static_cast<unsigned char *>(malloc(first));
    if (data == nullptr)
        return -NLE_NOMEM;
    size_t size = first;
    int n = receiveInto(fd, data, size, MSG_PEEK | MSG_TRUNC, from);
    if (n > static_cast<int>(size)) {
        size = static_cast<size_t>(n);
        auto *grown = static_cast<unsigned char *>(realloc(data, size));
        if (grown == nullptr)
            n = -NLE_NOMEM;
        else
            data = grown;
    }
    if (n >= 0)
        n = receiveInto(fd, data, size, 0, from);
    if (n <= 0) {
        free(data);
        return n;
    }
    *buf = data;
    return n;
}

// The daemon's receive in place of libnl's, handing libnl only the kernel's
// datagrams: another sender's is dropped before libnl counts a message of
// it, as libnl would count it even when a callback skips it, and a read of
// answers takes that count for their end. After a flood of them the
// receive gives up with nothing read: a dump goes on at its next step, a
// drain at its next receive. first: the size of the first buffer.
int receiveFromKernel(struct nl_sock *sock, size_t first, struct sockaddr_nl *from, unsigned char **buf)
{
    for (int i = 0; i < kForgedPerReceive; i++) {
        const int n = readDatagram(nl_socket_get_fd(sock), first, from, buf);
        if (n <= 0 || evrelayd_checkSender(from, *buf, n))
            return n;
        free(*buf);
        *buf = nullptr;
    }
    return 0;
}

// libnl's receive of a notification.
int receiveNotification(struct nl_sock *sock, struct sockaddr_nl *from, unsigned char **buf, struct ucred ** /*creds*/)
{
    return receiveFromKernel(sock, kNotificationBuffer, from, buf);
}

// libnl's receive of an answer.
int receiveAnswer(struct nl_sock *sock, struct sockaddr_nl *from, unsigned char **buf, struct ucred ** /*creds*/)
{
    return receiveFromKernel(sock, kAnswerPages * static_cast<size_t>(getpagesize()), from, buf);
}

// libnl's reader asks for the next datagram for as long as the dump goes on;
// a second ask within one receive is told there is none, which ends it.
int receiveOne(struct nl_sock *sock, struct sockaddr_nl *from, unsigned char **buf, struct ucred **creds)
{
    if (gDatagramTaken) {
        gDatagramAskedAgain = true;
        return 0;
    }
    gDatagramTaken = true;
    gDatagramRead = receiveAnswer(sock, from, buf, creds);
    return gDatagramRead;
}

void receiveBy(struct nl_sock *sock, int (*recv)(struct nl_sock *, struct sockaddr_nl *, unsigned char **,
                                                 struct ucred **))
{
    struct nl_cb *cb = nl_socket_get_cb(sock);
    nl_cb_overwrite_recv(cb, recv);
    nl_cb_put(cb);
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
    receiveBy(sock, receiveAnswer);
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
    // libnl's own receive reads each datagram into 16 KiB of heap, and the
    // page past so large a block stays dirty for good. A small one grows for
    // a datagram that needs more.
    receiveBy(sock_, receiveNotification);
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
    receiveBy(sock_, receiveOne);
}

// libnl's receive says 0 whether the dump ended or goes on: its ask for a
// datagram more tells them apart.
int evrelayd_nlSocket::receiveDatagram()
{
    gDatagramTaken = false;
    gDatagramRead = 0;
    gDatagramAskedAgain = false;
    const int rc = receive();
    if (rc < 0 || gDatagramRead == 0)
        return rc;
    return gDatagramAskedAgain ? 0 : 1;
}
