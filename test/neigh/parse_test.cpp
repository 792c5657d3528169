// A neighbour message parsed by the daemon gives what libnl's route
// parser made of it, field by field, on messages made here and on those the
// kernel itself sends; and the texts gathered from it are those nl_addr2str
// makes of libnl's objects.
#include "core/nlsocket.h"
#include "stations_support.h"

#include <linux/neighbour.h>
#include <netlink/addr.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/object.h>
#include <netlink/route/neighbour.h>
#include <netlink/socket.h>
#include <optional>
#include <sched.h>

namespace {

using Bytes = std::vector<uint8_t>;

// What either parse gives of one message: its result, then the fields.
struct Fields {
    // Below 0 when the parser refuses the message. The other fields then keep their defaults on
    // both sides, so two refusals are equal when their codes are.
    int rc = 0;
    int family = 0;
    int ifindex = 0;
    int state = 0;
    // Absent and empty are kept apart: no attribute is nullopt, an attribute with a payload of 0
    // bytes is an empty vector. The two compare unequal, and so print as "none" and "0:".
    std::optional<Bytes> dst;
    std::optional<Bytes> lladdr;
    bool operator==(const Fields &o) const
    {
        return rc == o.rc && family == o.family && ifindex == o.ifindex && state == o.state && dst == o.dst &&
               lladdr == o.lladdr;
    }
};

// Length first, then the bytes in decimal: {192, 168, 1, 10} prints as "4: 192 168 1 10".
std::ostream &operator<<(std::ostream &out, const std::optional<Bytes> &b)
{
    if (!b)
        return out << "none";
    out << b->size() << ":";
    // Without the cast a uint8_t would go out as a character.
    for (uint8_t byte : *b)
        out << " " << static_cast<int>(byte);
    return out;
}

// gtest uses this to print both sides of a failed EXPECT_EQ; the kernel test also puts it in its
// trace.
std::ostream &operator<<(std::ostream &out, const Fields &f)
{
    return out << "rc " << f.rc << " family " << f.family << " ifindex " << f.ifindex << " state " << f.state
               << " dst " << f.dst << " lladdr " << f.lladdr;
}

// Copies the bytes out, since the address belongs to libnl's neighbour object, which is released
// once the parse callback has returned.
std::optional<Bytes> bytesOf(struct nl_addr *addr)
{
    if (addr == nullptr)
        return std::nullopt;
    const auto *p = static_cast<const uint8_t *>(nl_addr_get_binary_addr(addr));
    return Bytes(p, p + nl_addr_get_len(addr));
}

// The same for a raw attribute: nla_len gives the payload's length without the attribute header,
// so an IPv4 address gives 4 bytes, not 8.
std::optional<Bytes> bytesOf(const struct nlattr *attr)
{
    if (attr == nullptr)
        return std::nullopt;
    const auto *p = static_cast<const uint8_t *>(nla_data(attr));
    return Bytes(p, p + nla_len(attr));
}

// libnl's route parser, as the daemon called it: nl_msg_parse on the message.
Fields byLibnl(struct nlmsghdr *hdr)
{
    Fields f;
    // Makes a copy of the message, nlmsg_len bytes long, so hdr's length must be right by now. The
    // copy is this function's to free.
    struct nl_msg *msg = nlmsg_convert(hdr);
    // nl_msg_parse picks its parser by protocol and message type, and a converted message has no
    // protocol yet; without this line no route parser would be found.
    nlmsg_set_proto(msg, NETLINK_ROUTE);
    // Captures nothing, so that it converts to the plain function pointer libnl takes; the result
    // travels through arg instead.
    const auto take = [](struct nl_object *obj, void *arg) {
        auto *neigh = reinterpret_cast<struct rtnl_neigh *>(obj);
        auto &out = *static_cast<Fields *>(arg);
        out.family = rtnl_neigh_get_family(neigh);
        out.ifindex = rtnl_neigh_get_ifindex(neigh);
        out.state = rtnl_neigh_get_state(neigh);
        out.dst = bytesOf(rtnl_neigh_get_dst(neigh));
        out.lladdr = bytesOf(rtnl_neigh_get_lladdr(neigh));
    };
    // The callback runs before this returns, so handing it a local is fine. On a refusal it isn't
    // called and only rc changes.
    f.rc = nl_msg_parse(msg, take, &f);
    nlmsg_free(msg);
    return f;
}

Fields byDaemon(struct nlmsghdr *hdr)
{
    Fields f;
    evrelayd_neighbour neigh{};
    f.rc = evrelayd_parseNeighbour(hdr, neigh);
    // Leaves the fields at their defaults, as byLibnl does when its callback isn't called.
    if (f.rc < 0)
        return f;
    f.family = neigh.family;
    f.ifindex = neigh.ifindex;
    f.state = static_cast<int>(neigh.state);
    f.dst = bytesOf(neigh.dst);
    f.lladdr = bytesOf(neigh.lladdr);
    return f;
}

// One attribute of a made message: its type and payload.
struct Attr {
    int type;
    Bytes payload;
};

const Bytes kMac{0x02, 0x00, 0xab, 0xcd, 0xef, 0x0a};
const Bytes kV4{192, 168, 1, 10};
const Bytes kV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A message of the given family and attributes; short cuts its header to
// that many bytes of ndmsg.
Bytes made(int family, const std::vector<Attr> &attrs, size_t headerBytes = sizeof(struct ndmsg))
{
    // Zeroed room for both headers, 16 + 12 = 28 bytes; the fields not set below stay 0.
    Bytes buf(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct ndmsg)));
    auto *hdr = reinterpret_cast<struct nlmsghdr *>(buf.data());
    hdr->nlmsg_type = RTM_NEWNEIGH;
    auto *ndm = static_cast<struct ndmsg *>(NLMSG_DATA(hdr));
    ndm->ndm_family = static_cast<uint8_t>(family);
    ndm->ndm_ifindex = 3;
    ndm->ndm_state = NUD_REACHABLE;
    // Each resize may move the buffer, so hdr and ndm must not be used from here on; the place of
    // an attribute is kept as an offset for the same reason.
    for (const Attr &a : attrs) {
        const size_t at = buf.size();
        // Grows by the padded size, so the next attribute starts on a multiple of 4. A MAC takes 4
        // + 6 = 10 bytes, padded to 12; an IPv4 message with kV4 and kMac is 28 + 8 + 12 = 48
        // bytes.
        buf.resize(at + NLA_ALIGN(NLA_HDRLEN + a.payload.size()));
        auto *nla = reinterpret_cast<struct nlattr *>(buf.data() + at);
        nla->nla_type = static_cast<uint16_t>(a.type);
        // The length goes in without the padding: 10 for a MAC, though 12 bytes are taken.
        nla->nla_len = static_cast<uint16_t>(NLA_HDRLEN + a.payload.size());
        std::copy(a.payload.begin(), a.payload.end(), buf.begin() + static_cast<long>(at + NLA_HDRLEN));
    }
    // Cuts off everything behind the shortened header, attributes included: 8 leaves 16 + 8 = 24
    // bytes, 0 leaves the bare 16 of the netlink header.
    if (headerBytes < sizeof(struct ndmsg))
        buf.resize(NLMSG_HDRLEN + headerBytes);
    // Set last, when the size is final, and through a fresh pointer because the buffer may have
    // moved. A cut message thus states its true, short length.
    reinterpret_cast<struct nlmsghdr *>(buf.data())->nlmsg_len = static_cast<uint32_t>(buf.size());
    return buf;
}

// The texts of the record gathered from the message against those
// nl_addr2str makes of libnl's objects (no destination: "0.0.0.0").
void expectTextsAsLibnl(struct nlmsghdr *hdr)
{
    evrelayd_neighbour neigh{};
    ASSERT_EQ(evrelayd_parseNeighbour(hdr, neigh), 0);
    FreshNeighbours fresh;
    evrelayd_interfaceNames kernel;
    evrelayd_ifnames names(kernel);
    evrelayd_station st{};
    // Where no station is gathered there are no texts to compare.
    if (!evrelayd_gatherStation(neigh, RTM_NEWNEIGH, {fresh.queue, fresh.known}, names, st))
        return;
    struct nl_msg *msg = nlmsg_convert(hdr);
    nlmsg_set_proto(msg, NETLINK_ROUTE);
    // The MAC's text, then the address's.
    std::pair<std::string, std::string> want;
    const auto texts = [](struct nl_object *obj, void *arg) {
        auto *n = reinterpret_cast<struct rtnl_neigh *>(obj);
        auto &w = *static_cast<std::pair<std::string, std::string> *>(arg);
        // One buffer serves both texts, since each is copied into a std::string before the next is
        // written.
        char text[kStationIpSize] = {};
        w.first = nl_addr2str(rtnl_neigh_get_lladdr(n), text, sizeof(text));
        struct nl_addr *dst = rtnl_neigh_get_dst(n);
        // For a null address nl_addr2str would write "none", so the record's own text for no
        // address is put in here.
        w.second = dst != nullptr ? nl_addr2str(dst, text, sizeof(text)) : kNoAddress;
    };
    ASSERT_GE(nl_msg_parse(msg, texts, &want), 0);
    nlmsg_free(msg);
    EXPECT_EQ(macText(st.mac), want.first);
    EXPECT_EQ(ipText(st), want.second);
}

// Takes its own copy, as both parsers want a header that isn't const.
void expectParsedAsLibnl(Bytes buf)
{
    auto *hdr = reinterpret_cast<struct nlmsghdr *>(buf.data());
    const Fields want = byLibnl(hdr);
    EXPECT_EQ(byDaemon(hdr), want);
    // A message libnl refuses yields no object, hence no texts to compare with.
    if (want.rc == 0)
        expectTextsAsLibnl(hdr);
}

// The rows hold no expected values: what libnl makes of a message is the expectation, so a row
// both sides refuse with the same code passes too.
TEST(NeighbourParse, MadeMessagesAsLibnl)
{
    // Two bytes, where the probes attribute is a 32-bit number.
    const Bytes probesShort{1, 0};
    struct Row {
        const char *what;
        Bytes msg;
    } const rows[] = {
        {"IPv4", made(AF_INET, {{NDA_DST, kV4}, {NDA_LLADDR, kMac}})},
        {"IPv6", made(AF_INET6, {{NDA_DST, kV6}, {NDA_LLADDR, kMac}})},
        {"address 0.0.0.0", made(AF_INET, {{NDA_DST, {0, 0, 0, 0}}, {NDA_LLADDR, kMac}})},
        {"bridge entry, no destination", made(AF_BRIDGE, {{NDA_LLADDR, kMac}})},
        {"bridge entry with one", made(AF_BRIDGE, {{NDA_DST, {10, 0, 0, 1}}, {NDA_LLADDR, kMac}})},
        {"destination of 6 bytes", made(AF_INET, {{NDA_DST, {1, 2, 3, 4, 5, 6}}, {NDA_LLADDR, kMac}})},
        {"destination of 1 byte", made(AF_INET, {{NDA_DST, {7}}, {NDA_LLADDR, kMac}})},
        {"no link-layer address", made(AF_INET, {{NDA_DST, kV4}})},
        {"empty link-layer address", made(AF_INET, {{NDA_DST, kV4}, {NDA_LLADDR, {}}})},
        {"link-layer address of 8 bytes", made(AF_INET, {{NDA_DST, kV4}, {NDA_LLADDR, Bytes(8, 1)}})},
        {"twice: the last counts", made(AF_INET, {{NDA_DST, {1, 1, 1, 1}}, {NDA_DST, kV4}, {NDA_LLADDR, kMac}})},
        {"unknown attribute", made(AF_INET, {{NDA_MAX + 5, {1, 2}}, {NDA_DST, kV4}, {NDA_LLADDR, kMac}})},
        {"probes of 4 bytes", made(AF_INET, {{NDA_PROBES, {0, 0, 0, 3}}, {NDA_DST, kV4}, {NDA_LLADDR, kMac}})},
        {"probes too short", made(AF_INET, {{NDA_PROBES, probesShort}, {NDA_DST, kV4}, {NDA_LLADDR, kMac}})},
        {"cache info too short", made(AF_INET, {{NDA_CACHEINFO, Bytes(8, 0)}, {NDA_DST, kV4}})},
        {"header cut short", made(AF_INET, {}, 8)},
        {"no header at all", made(AF_INET, {}, 0)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        expectParsedAsLibnl(r.msg);
    }
}

// The messages the kernel sends while neighbours of every state come and
// go on a veth pair and a bridge, in a network namespace of the test's own;
// each through both parses.
class KernelMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the socket is opened: a socket stays in the namespace it was made in.
        // The commands the test starts later inherit the new one.
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "needs root, for a network namespace of its own";
        sock_ = nl_socket_alloc();
        ASSERT_NE(sock_, nullptr);
        ASSERT_EQ(nl_connect(sock_, NETLINK_ROUTE), 0);
        // Joined before the test changes anything, so that the kernel's notifications wait in the
        // socket until they are read.
        ASSERT_EQ(nl_socket_add_membership(sock_, RTNLGRP_NEIGH), 0);
        fd_ = nl_socket_get_fd(sock_);
    }
    // Also runs after a skipped SetUp, with sock_ still null, which nl_socket_free accepts.
    void TearDown() override { nl_socket_free(sock_); }

    // Every neighbour message the socket holds up to the dump's end.
    std::vector<Bytes> messagesToDumpEnd()
    {
        std::vector<Bytes> found;
        std::vector<uint8_t> buf(65536);
        for (;;) {
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            EXPECT_GT(n, 0);
            if (n <= 0)
                return found;
            // NLMSG_NEXT takes each message off this count, and NLMSG_OK ends the loop when no
            // whole one is left.
            int len = static_cast<int>(n);
            for (auto *hdr = reinterpret_cast<struct nlmsghdr *>(buf.data()); NLMSG_OK(hdr, len);
                 hdr = NLMSG_NEXT(hdr, len)) {
                // Notifications carry neither type, so either one means that the dump is over;
                // another recv would only block.
                if (hdr->nlmsg_type == NLMSG_DONE || hdr->nlmsg_type == NLMSG_ERROR)
                    return found;
                const auto *p = reinterpret_cast<const uint8_t *>(hdr);
                // Copied, because the next recv overwrites buf.
                found.emplace_back(p, p + hdr->nlmsg_len);
            }
        }
    }

    struct nl_sock *sock_ = nullptr;
    // Owned by sock_ and closed with it.
    int fd_ = -1;
};

TEST_F(KernelMessages, ParsedAsLibnl)
{
    // Every state a table holds, IPv4 and IPv6, then deletions, which the
    // kernel sends without a link-layer address when ip asks for them.
    const char *script = "set -e\n"
                         "ip link add v0 type veth peer name v1\n"
                         "ip link add br0 type bridge\n"
                         "ip link set v1 master br0\n"
                         "for d in v0 v1 br0; do ip link set $d up; done\n"
                         "ip addr add 10.9.0.1/24 dev v0\n"
                         "ip neigh add 10.9.0.2 lladdr 02:00:00:00:00:02 dev v0 nud reachable\n"
                         "ip neigh add 10.9.0.3 dev v0 nud incomplete\n"
                         "ip neigh add 10.9.0.4 lladdr 02:00:00:00:00:04 dev v0 nud permanent\n"
                         "ip neigh add 10.9.0.5 lladdr 02:00:00:00:00:05 dev v0 nud stale\n"
                         "ip neigh add 10.9.0.6 lladdr 02:00:00:00:00:06 dev v0 nud noarp\n"
                         "ip neigh add 10.9.0.7 lladdr 02:00:00:00:00:07 dev v0 nud failed\n"
                         "ip neigh add 2001:db8::2 lladdr 02:00:00:00:00:12 dev v0 nud reachable\n"
                         "ip neigh add 2001:db8::3 dev v0 nud incomplete\n"
                         "ip neigh add 2001:db8::4 lladdr 02:00:00:00:00:14 dev v0 nud permanent\n"
                         "ip neigh add 2001:db8::5 lladdr 02:00:00:00:00:15 dev v0 nud stale\n"
                         "ip neigh add 2001:db8::6 lladdr 02:00:00:00:00:16 dev v0 nud noarp\n"
                         "ip neigh replace 10.9.0.5 lladdr 02:00:00:00:00:55 dev v0 nud reachable\n"
                         "bridge fdb add 02:00:00:00:00:21 dev v1 master static\n"
                         "ip neigh del 10.9.0.2 dev v0\n"
                         "ip neigh del 2001:db8::2 dev v0\n"
                         "bridge fdb del 02:00:00:00:00:21 dev v1 master static\n";
    // Because of set -e any command that fails fails the test here. The notifications are queued
    // before the dump is requested, so neighbours already deleted are still seen.
    ASSERT_EQ(system(script), 0);
    // As the daemon asks for it, every family at once. qemu-user (the
    // s390x and MIPS unit tests) passes no neighbour request.
    const int sent = evrelayd_requestDump(sock_, RTM_GETNEIGH, AF_UNSPEC);
    if (sent == -NLE_OPNOTSUPP)
        GTEST_SKIP() << "no neighbour request passes here";
    ASSERT_GE(sent, 0);
    const std::vector<Bytes> messages = messagesToDumpEnd();
    // Sets, because a neighbour may come both as a notification and in the dump; count is then 1
    // or 0.
    std::set<std::pair<int, int>> kinds; // (type, family)
    std::set<int> states;
    for (Bytes m : messages) {
        auto *hdr = reinterpret_cast<struct nlmsghdr *>(m.data());
        const Fields want = byLibnl(hdr);
        SCOPED_TRACE(::testing::Message() << "type " << hdr->nlmsg_type << " " << want);
        // Stricter than for made messages: what the kernel sends must be accepted, so two equal
        // refusals don't pass.
        EXPECT_EQ(want.rc, 0);
        EXPECT_EQ(byDaemon(hdr), want);
        if (want.rc == 0)
            expectTextsAsLibnl(hdr);
        kinds.insert({hdr->nlmsg_type, want.family});
        states.insert(want.state);
    }
    // The kernel made every kind asked for.
    for (auto kind : {std::pair<int, int>{RTM_NEWNEIGH, AF_INET}, {RTM_NEWNEIGH, AF_INET6}, {RTM_NEWNEIGH, AF_BRIDGE},
                      {RTM_DELNEIGH, AF_INET}, {RTM_DELNEIGH, AF_INET6}, {RTM_DELNEIGH, AF_BRIDGE}})
        EXPECT_EQ(kinds.count(kind), 1U) << kind.first << " " << kind.second;
    // Guards against a run that compares too little: each state must have come as the exact value
    // in some message.
    for (int state : {NUD_REACHABLE, NUD_INCOMPLETE, NUD_PERMANENT, NUD_STALE, NUD_NOARP, NUD_FAILED})
        EXPECT_EQ(states.count(state), 1U) << state;
}

} // namespace
