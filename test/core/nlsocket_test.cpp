// Only the kernel is believed: a datagram that another process sends straight
// to our socket reaches no valid callback, however many messages it holds and
// whatever their headers claim, while the kernel's own replies all do. The
// notification sockets' small first buffer and the small requests lose
// nothing. Real netlink sockets; sending to a process's port id takes
// CAP_NET_ADMIN.
#include "core/nlsocket.h"

#include "core/core.h"
#include "core/log.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int gValid = 0;

int countValid(struct nl_msg * /*msg*/, void * /*arg*/)
{
    ++gValid;
    return NL_OK;
}

// Our side: the daemon's set-up of a routing socket, non-blocking, a
// counter as the valid callback.
struct nl_sock *openOurs()
{
    struct nl_sock *sock = nl_socket_alloc();
    nl_socket_disable_seq_check(sock);
    (void)nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, countValid, nullptr);
    evrelayd_believeKernelOnly(sock);
    if (nl_connect(sock, NETLINK_ROUTE) != 0 || nl_socket_set_nonblocking(sock) != 0) {
        nl_socket_free(sock);
        return nullptr;
    }
    return sock;
}

// count neighbour messages in one datagram, each header claiming headerPid.
std::vector<char> forgedDatagram(int count, uint32_t headerPid)
{
    std::vector<char> out;
    for (int i = 0; i < count; ++i) {
        struct {
            struct nlmsghdr h;
            struct ndmsg nd;
        } m{};
        m.h.nlmsg_len = sizeof(m);
        m.h.nlmsg_type = RTM_NEWNEIGH;
        m.h.nlmsg_pid = headerPid;
        m.nd.ndm_family = AF_INET;
        m.nd.ndm_ifindex = 1;
        const auto *p = reinterpret_cast<const char *>(&m);
        out.insert(out.end(), p, p + sizeof(m));
    }
    return out;
}

// Sends the datagram from a raw netlink socket of this process to port, of
// that protocol.
bool sendFrom(const std::vector<char> &datagram, uint32_t port, uint32_t &from, int protocol = NETLINK_ROUTE)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    struct sockaddr_nl self {};
    self.nl_family = AF_NETLINK;
    socklen_t len = sizeof(self);
    struct sockaddr_nl to {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    const bool sent = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&self), sizeof(self)) == 0 &&
                      getsockname(fd, reinterpret_cast<struct sockaddr *>(&self), &len) == 0 &&
                      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                             sizeof(to)) == static_cast<ssize_t>(datagram.size());
    from = self.nl_pid;
    if (fd >= 0)
        close(fd);
    return sent;
}

int64_t monotonicNs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr int64_t kSecondNs = 1000000000;

class KernelOnly : public ::testing::Test {
protected:
    void SetUp() override
    {
        unevrelaydLogType = 2;
        unevrelaydLogLevel = 7;
        sock_ = openOurs();
        ASSERT_NE(sock_, nullptr);
    }
    void TearDown() override
    {
        nl_socket_free(sock_);
        unevrelaydLogType = 1;
        unevrelaydLogLevel = 5;
    }
    struct nl_sock *sock_ = nullptr;
};

TEST_F(KernelOnly, TheKernelsRepliesAllReachTheValidCallback)
{
    gValid = 0;
    ConsoleCapture capture;
    ASSERT_GE(evrelayd_requestDump(sock_, RTM_GETLINK, AF_UNSPEC), 0);
    ASSERT_EQ(nl_recvmsgs_default(sock_), 0);
    EXPECT_GE(gValid, 1) << "at least lo";
    EXPECT_EQ(capture.text(), "");
}

TEST_F(KernelOnly, ForgedDatagramsReachNoValidCallbackAndAreNamedAtMostOnceASecond)
{
    struct Case {
        int messages;
        uint32_t headerPid; // what the headers claim; never believed
    };
    const Case cases[] = {{1, 0}, {3, 0}, {5, 4242}, {2, 1}};
    const uint32_t port = nl_socket_get_local_port(sock_);
    // When the last line was written: between these two.
    int64_t lastBefore = -1;
    int64_t lastAfter = -1;
    int total = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.messages << " messages, header pid " << c.headerPid);
        gValid = 0;
        uint32_t from = 0;
        ConsoleCapture capture;
        const int64_t before = monotonicNs();
        if (!sendFrom(forgedDatagram(c.messages, c.headerPid), port, from))
            GTEST_SKIP() << "cannot send to a process's port id (needs CAP_NET_ADMIN)";
        // Dropped before libnl saw it, the receive found nothing else.
        EXPECT_EQ(nl_recvmsgs_default(sock_), -NLE_AGAIN);
        const int64_t after = monotonicNs();
        const std::string out = capture.text();
        EXPECT_EQ(gValid, 0);
        total += c.messages;
        const std::string line = "] evrelayd{evrelayd_checkSender, ";
        const size_t lines = countOf(out, line);
        // A line when a second has passed since the last one, else none.
        if (lastAfter < 0 || before - lastAfter >= kSecondNs) {
            ASSERT_EQ(lines, 1U) << out;
        } else if (after - lastBefore < kSecondNs) {
            ASSERT_EQ(lines, 0U) << out;
        }
        if (lines == 1) {
            lastBefore = before;
            lastAfter = after;
            EXPECT_NE(out.find("[WARNING] "), std::string::npos) << out;
            // The count is of every message, this datagram's too.
            EXPECT_NE(out.find("Dropped a message from port id " + std::to_string(from) +
                               ": only the kernel's are handled (" + std::to_string(total) + " so far)\n"),
                      std::string::npos)
                << out;
        }
    }
}

// Each link message a valid callback saw: its length, and its name when its
// attributes parse to the end.
struct SeenLink {
    uint32_t len;
    std::string name;
};
std::vector<SeenLink> gLinks;

int recordLink(struct nl_msg *msg, void * /*arg*/)
{
    struct nlmsghdr *hdr = nlmsg_hdr(msg);
    struct nlattr *tb[IFLA_MAX + 1] = {};
    SeenLink seen{hdr->nlmsg_len, ""};
    if (hdr->nlmsg_type == RTM_NEWLINK && nlmsg_parse(hdr, sizeof(struct ifinfomsg), tb, IFLA_MAX, nullptr) == 0 &&
        tb[IFLA_IFNAME] != nullptr)
        seen.name = nla_get_string(tb[IFLA_IFNAME]);
    gLinks.push_back(seen);
    return NL_OK;
}

TEST(NlSocket, DatagramsLargerThanTheFirstBufferAreReadWhole)
{
    evrelayd_nlSocket sock;
    ASSERT_TRUE(sock.alloc());
    ASSERT_EQ(sock.hearNotifications(recordLink), 0);
    ASSERT_EQ(sock.connect(NETLINK_ROUTE), 0);
    gLinks.clear();
    // The link dump: several messages to a datagram, lo's alone some 1.4 KiB.
    ASSERT_GE(evrelayd_requestDump(sock.get(), RTM_GETLINK, AF_UNSPEC), 0);
    EXPECT_EQ(sock.receive(), 0);
    sock.close();
    const auto lo = std::find_if(gLinks.begin(), gLinks.end(), [](const SeenLink &l) { return l.name == "lo"; });
    ASSERT_NE(lo, gLinks.end()) << gLinks.size() << " links";
    EXPECT_GT(lo->len, 1024U) << "this kernel's link messages no longer outgrow the first buffer";
    for (const SeenLink &l : gLinks)
        EXPECT_FALSE(l.name.empty()) << "a link message of " << l.len << " bytes, cut";
}

class SmallRequests : public ::testing::Test {
protected:
    void SetUp() override { evrelayd_smallRequests(); }
    // libnl's own default, for the tests that follow.
    void TearDown() override { nlmsg_set_default_size(static_cast<size_t>(getpagesize())); }
};

TEST_F(SmallRequests, TheLongestFamilyNameFits)
{
    struct nl_msg *msg = nlmsg_alloc();
    ASSERT_NE(msg, nullptr);
    ASSERT_NE(genlmsg_put(msg, NL_AUTO_PID, NL_AUTO_SEQ, GENL_ID_CTRL, 0, 0, CTRL_CMD_GETFAMILY, 1), nullptr);
    EXPECT_EQ(nla_put_string(msg, CTRL_ATTR_FAMILY_NAME, std::string(GENL_NAMSIZ - 1, 'f').c_str()), 0);
    nlmsg_free(msg);
}

// What the daemon asks: the neighbour table and the controller's groups.
// qemu-user (the s390x unit tests) passes neither a neighbour request nor a
// generic netlink socket.
TEST_F(SmallRequests, TheNeighbourTableIsRead)
{
    struct nl_sock *route = nl_socket_alloc();
    ASSERT_NE(route, nullptr);
    ASSERT_EQ(nl_connect(route, NETLINK_ROUTE), 0);
    const int sent = evrelayd_requestDump(route, RTM_GETNEIGH, AF_INET);
    if (sent == -NLE_OPNOTSUPP) {
        nl_socket_free(route);
        GTEST_SKIP() << "no neighbour request passes here";
    }
    EXPECT_GE(sent, 0);
    if (sent >= 0) {
        EXPECT_EQ(nl_recvmsgs_default(route), 0);
    }
    nl_socket_free(route);
}

TEST_F(SmallRequests, TheControllerAnswersForItsGroup)
{
    struct nl_sock *genl = nl_socket_alloc();
    ASSERT_NE(genl, nullptr);
    if (nl_connect(genl, NETLINK_GENERIC) != 0) {
        nl_socket_free(genl);
        GTEST_SKIP() << "no generic netlink socket here";
    }
    EXPECT_GT(genl_ctrl_resolve_grp(genl, "nlctrl", "notify"), 0);
    EXPECT_EQ(genl_ctrl_resolve_grp(genl, "nlctrl", "no such group"), -NLE_OBJ_NOTFOUND);
    nl_socket_free(genl);
}

// Forged datagrams amid the kernel's answers to a request of ours. The
// warnings go to the console, which each case captures.
class ForgedAmidAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        unevrelaydLogType = 2;
        unevrelaydLogLevel = 7;
    }
    void TearDown() override
    {
        unevrelaydLogType = 1;
        unevrelaydLogLevel = 5;
    }
};

enum class Forged { kNone, kAhead, kAfterEachStep };

int gSeen = 0;
int gStopAfter = 0; // messages; 0: never

int countUntilStop(struct nl_msg * /*msg*/, void * /*arg*/)
{
    ++gSeen;
    return gSeen == gStopAfter ? NL_STOP : NL_OK;
}

struct DumpRead {
    bool sent = true; // every forged datagram was sent
    int rc = 0;       // the last step's
    int steps = 0;
    int seen = 0;     // messages the valid callback had
    int left = 0;     // a step more, without waiting: -NLE_AGAIN when nothing was left
};

// The link dump read a datagram at a time, as the resync reads the
// neighbour table, with a forged datagram ahead of the kernel's first or
// after each step.
DumpRead readLinks(Forged forged, int stopAfter)
{
    DumpRead r;
    gSeen = 0;
    gStopAfter = stopAfter;
    evrelayd_nlSocket sock;
    if (!sock.alloc()) {
        ADD_FAILURE() << "no socket";
        return r;
    }
    sock.hearAnswers(countUntilStop, nullptr);
    sock.receiveByDatagram();
    EXPECT_EQ(sock.connect(NETLINK_ROUTE), 0);
    const uint32_t port = nl_socket_get_local_port(sock.get());
    const std::vector<char> datagram = forgedDatagram(1, 0);
    uint32_t from = 0;
    if (forged == Forged::kAhead)
        r.sent = sendFrom(datagram, port, from);
    EXPECT_GE(evrelayd_requestDump(sock.get(), RTM_GETLINK, AF_UNSPEC), 0);
    while (r.rc == 0 && r.steps < 64) {
        r.rc = sock.receiveDatagram();
        ++r.steps;
        if (forged == Forged::kAfterEachStep)
            r.sent = sendFrom(datagram, port, from) && r.sent;
    }
    r.seen = gSeen;
    EXPECT_EQ(sock.setNonblocking(), 0);
    r.left = sock.receiveDatagram();
    sock.close();
    return r;
}

TEST_F(ForgedAmidAnswers, OnlyTheKernelEndsADumpReadByDatagram)
{
    const DumpRead clean = readLinks(Forged::kNone, 0);
    ASSERT_GT(clean.rc, 0);
    ASSERT_GE(clean.seen, 1) << "at least lo";
    ASSERT_EQ(clean.left, -NLE_AGAIN);
    struct Case {
        const char *what;
        Forged forged;
        int stopAfter;
    };
    const Case cases[] = {
        {"a forged datagram ahead of the dump", Forged::kAhead, 0},
        {"a forged datagram after each step", Forged::kAfterEachStep, 0},
        {"the callback stops the read", Forged::kNone, 1},
        {"the callback stops the read, a forged datagram ahead", Forged::kAhead, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleCapture capture;
        const DumpRead r = readLinks(c.forged, c.stopAfter);
        (void)capture.text();
        if (!r.sent)
            GTEST_SKIP() << "cannot send to a process's port id (needs CAP_NET_ADMIN)";
        EXPECT_GT(r.rc, 0) << "the read ended";
        EXPECT_EQ(r.seen, c.stopAfter > 0 ? c.stopAfter : clean.seen);
        EXPECT_EQ(r.steps, c.stopAfter > 0 ? 1 : clean.steps);
        if (c.stopAfter == 0) {
            EXPECT_EQ(r.left, -NLE_AGAIN) << "the kernel's end was left unread";
        }
    }
}

// As the PPA socket and the controller watch resolve a group: libnl's own
// read of the controller's answer and its acknowledgement.
TEST_F(ForgedAmidAnswers, AForgedDatagramAheadOfTheControllersAnswerFailsNoResolution)
{
    evrelayd_nlSocket sock;
    ASSERT_TRUE(sock.alloc());
    ASSERT_EQ(sock.hearNotifications(countValid), 0);
    if (sock.connect(NETLINK_GENERIC) != 0) {
        sock.close();
        GTEST_SKIP() << "no generic netlink socket here";
    }
    uint32_t from = 0;
    ConsoleCapture capture;
    const bool sent = sendFrom(forgedDatagram(1, 0), nl_socket_get_local_port(sock.get()), from, NETLINK_GENERIC);
    gValid = 0;
    const int group = genl_ctrl_resolve_grp(sock.get(), "nlctrl", "notify");
    ASSERT_EQ(sock.setNonblocking(), 0);
    const int left = sock.receive();
    sock.close();
    (void)capture.text();
    if (!sent)
        GTEST_SKIP() << "cannot send to a process's port id (needs CAP_NET_ADMIN)";
    EXPECT_GT(group, 0);
    // Neither the answer nor its acknowledgement is left for the valid callback.
    EXPECT_EQ(left, -NLE_AGAIN);
    EXPECT_EQ(gValid, 0);
}

} // namespace
