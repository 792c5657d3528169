// The daemon's netlink sockets, one type for all four (the routing socket,
// the PPA socket, the controller watch, the dump of the neighbour table):
// each is owned by its subsystem, and believes only the kernel. Any root process may send a netlink datagram straight to
// one of them, with whatever nlmsg_pid it likes in the header; the
// datagram's source address, which every receive gets with it, is the real
// sender, and the kernel's port id is 0.
#pragma once

#include <cstddef>

struct nl_msg;
struct nl_sock;
struct sockaddr_nl;

using evrelayd_nlValid = int (*)(struct nl_msg *msg, void *arg);

class evrelayd_nlSocket {
public:
    // The daemon's own live as long as the process; the dump's is closed
    // by its reader. No destructor, so that no global needs a call at exit.
    constexpr evrelayd_nlSocket() = default;
    evrelayd_nlSocket(const evrelayd_nlSocket &) = delete;
    evrelayd_nlSocket &operator=(const evrelayd_nlSocket &) = delete;

    // false when libnl had no memory for it.
    bool alloc();
    void close();
    struct nl_sock *get() const { return sock_; }
    // Its descriptor, -1 while it has none.
    int fd() const;

    // For the kernel's notifications: sequence checks off, valid as its
    // valid-message callback, each datagram read into a small buffer that
    // grows for a larger one. 0 or a libnl code.
    int hearNotifications(evrelayd_nlValid valid, void *arg = nullptr);
    // For the answers to a request of its own: valid, with arg, as its
    // valid-message callback, libnl's sequence checks and buffer kept.
    void hearAnswers(evrelayd_nlValid valid, void *arg);
    // A socket of start-up: up to 4 tries, one straight after the other,
    // each failure logged as main's; 0, or -1 after the line that start-up
    // ends with.
    int connectAtStart(int protocol);
    // One try; 0 or a libnl code.
    int connect(int protocol);
    // Past net.core.rmem_max when we may (root), else as far as it allows.
    void growReceiveBuffer(int bytes);
    // 0 or a libnl code.
    int setNonblocking();
    // One receive, libnl calling the callbacks for each message: 0, or a
    // libnl code (-NLE_AGAIN when none waits).
    int receive();
    // Receives until none waits, within a bound that keeps an endless flood
    // from starving the rest of the loop; each result but the last goes to
    // after. An overrun (the kernel dropped messages; the socket goes on
    // working) is said first, as main's ERROR "Error %d: NAME Socket receive
    // buffer overrun, EVENTS events were lost". Whether one was.
    bool drain(const char *name, const char *events, void (*after)(int rc) = nullptr);
    // Has each receiveDatagram take one datagram only, where libnl would
    // read a dump to its end.
    void receiveByDatagram();
    // One datagram of a dump, libnl calling the callbacks for each message:
    // 0 while the dump goes on, 1 once it ended (or a callback stopped it),
    // or a libnl code.
    int receiveDatagram();

private:
    struct nl_sock *sock_ = nullptr;
};

// Whether the datagram of len bytes in buf, read from src, came from the
// kernel. Another sender's messages are counted, with a WARNING line at
// most once a second.
bool evrelayd_checkSender(const struct sockaddr_nl *src, const unsigned char *buf, int len);
// Has every receive on sock read with the daemon's own receive, which
// drops the datagrams that evrelayd_checkSender refuses before libnl sees
// them: libnl would count their messages, and a read of answers (a dump,
// the controller's) takes the count for its end.
void evrelayd_believeKernelOnly(struct nl_sock *sock);
// Asks the kernel for the whole of a routing table (type RTM_GET...) of
// one family: bytes sent, or a libnl code.
int evrelayd_requestDump(struct nl_sock *sock, int type, int family);
// Has libnl build each request in a buffer of the daemon's longest (a
// request for a generic netlink family by name), not of a page.
void evrelayd_smallRequests();
