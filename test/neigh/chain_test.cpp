// The decision chain of a station change, one row per branch: the record as
// the gathering and the bridge's listing left it, and what comes of it,
// namely the chain's lines in order with the children started between them
// (the platform's stand-in writes each one as it starts), and whether the
// station is known afterwards. The record goes through the real queue, the
// real checks and the real deliveries, served in the loop's turns as the
// daemon serves them; no child starts and no root is needed.
#include "bridge/bridge.h"
#include "children.h"
#include "core/core.h"
#include "core/log.h"
#include "neigh/chain.h"
#include "neigh/known.h"
#include "neigh/queue.h"
#include "neigh/route.h"
#include "notify/notify.h"
#include "notify/outbox.h"
#include "owners.h"
#include "standin.h"
#include "station_texts.h"
#include "support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr int kBridge = 7;
// Long past on the monotonic clock, so the change is due at once.
constexpr int64_t kLongAgoNs = 1;
// The time the chain is served at.
constexpr int64_t kNowNs = 100 * kNsPerSecond;
constexpr const char *kScript = "/opt/tessera/scripts/get_sta_mac_from_slave.sh";

// The console output as entries: "[LEVEL] func:text" for a log line, "=> argv"
// for a child the stand-in started, and "?? text" for anything else.
std::vector<std::string> entries(const std::string &out)
{
    static const std::regex entry(R"(<[^>]*> \[([A-Z]+)\] evrelayd\{([^,]*), \d+\}:([\s\S]*?)\x1b\[0m|=> ([^\n]*)\n)");
    const auto stray = [](const std::string &text) { return !text.empty() && text != "\x1b[0m"; };
    std::vector<std::string> found;
    std::string rest = out;
    for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end; ++it) {
        const std::smatch &m = *it;
        if (stray(m.prefix()))
            found.push_back("?? " + m.prefix().str());
        found.push_back(m[4].matched ? "=> " + m[4].str() : "[" + m[1].str() + "] " + m[2].str() + ":" + m[3].str());
        rest = m.suffix();
    }
    if (stray(rest))
        found.push_back("?? " + rest);
    return found;
}

// A change as the gathering left it, and what the bridge's listing said of
// its MAC.
struct Change {
    int family;
    int type;
    const char *ifname;
    const char *mac;
    const char *ip;
    unsigned notes;
    bool ownAddress;
    bool wiredPort;
};

evrelayd_station record(const Change &c, int64_t arrivedNs = kLongAgoNs)
{
    evrelayd_station st{};
    setTexts(st, c.mac, c.ip);
    snprintf(st.ifname, sizeof(st.ifname), "%s", c.ifname);
    st.type = static_cast<uint8_t>(c.type);
    st.family = static_cast<uint8_t>(c.family);
    st.ifindex = (c.notes & kNoIfindex) != 0 ? -1 : kBridge;
    if (c.family == AF_INET)
        inet_pton(AF_INET, c.ip, &st.ipv4);
    st.arrivedNs = arrivedNs;
    st.notes = c.notes;
    st.listing = kListed;
    st.ownAddress = c.ownAddress;
    st.wiredPort = c.wiredPort;
    return st;
}

// A fresh set of owners a test, served as the daemon serves them.
class Chain : public ::testing::Test, protected FreshNeighbours {
protected:
    void SetUp() override
    {
        evrelayd_resetStandin();
        evrelayd_standin().markChildren = true;
        setBridgeTexts("192.168.1.1", "255.255.255.0");
    }
    void TearDown() override
    {
        evrelayd_resetStandin();
        setBridgeTexts("", "");
    }

    // One turn of the loop after its wait, as the daemon takes it (with no
    // TC change made, nothing waits in the TC changes).
    void turn(int64_t nowNs);
    // Turns at nowNs until no change is due, no notification is on its way
    // and no mesh script waits or runs; what they wrote.
    std::string turnsUntilQuiet(int64_t nowNs);
    std::string oneTurn(int64_t nowNs);

    PrivateRunEnv env_{EVR_DEBUG};
};

void Chain::turn(int64_t nowNs)
{
    serveDeliveriesAndClients(outbox, nowNs, children());
    neighbours.serve(nowNs);
}

std::string Chain::turnsUntilQuiet(int64_t nowNs)
{
    ConsoleCapture capture;
    for (int i = 0; i < 8; ++i) {
        turn(nowNs);
        const evrelayd_station *head = queue.head();
        if ((head == nullptr || evrelayd_dueNs(*head) > nowNs) && outbox.idle() && mesh.dueNs() == kNever &&
            !mesh.child().running())
            break;
    }
    return capture.text();
}

std::string Chain::oneTurn(int64_t nowNs)
{
    ConsoleCapture capture;
    turn(nowNs);
    return capture.text();
}

// The entries a station's change makes, with its texts filled in.
struct Trace {
    explicit Trace(const evrelayd_station &change) : st(change), mac(macText(change.mac)), ip(ipText(change)) {}

    const evrelayd_station &st;
    const std::string mac, ip;

    std::string status() const { return st.type == RTM_NEWNEIGH ? "NeighbourAdded" : "NeighbourDeleted"; }
    std::string data() const
    {
        return std::string("Interface [") + st.ifname + "] MAC [" + mac + "] IP [" + ip + "] Msg [" + status() +
               "] \n";
    }
    std::string json(evrelayd_notifyKind kind) const
    {
        char buf[1024] = {};
        evrelayd_composeNotify(buf, sizeof(buf), kind, {mac.c_str(), st.ifname, ip.c_str(), status().c_str()});
        return buf;
    }

    static std::string line(const std::string &text) { return "[DEBUG] evrelayd_extractObj:" + text; }
    std::string received() const { return line("Received ARP table change event " + data()); }
    std::string skip(const std::string &why) const { return line("Skip NOTIFY_ARP_CHANGE because " + why + " with data " + data()); }
    std::string outside() const
    {
        return std::string("[DEBUG] ostrel_check_IP_is_LAN_network:received IP address [") + ip +
               "] is NOT same network with bridge. \n";
    }
    static std::string noDestination(const char *type)
    {
        return line(std::string("Invalid Distant IP Address Received from Kernel space in ") + type + " notification\n");
    }
    // The notification's line and its client.
    std::vector<std::string> sent(evrelayd_notifyKind kind) const
    {
        const char *label = kind == NOTIFY_ARP_CHANGE ? "NOTIFY_ARP_CHANGE" : "NOTIFY_OSTREL_FROM_TESSERA";
        const std::string text = json(kind);
        return {line(std::string("notify ") + label + " to keeperd with CMD [ubus call keeperd notify '" + text +
                     "' > /dev/null\n] \n"),
                "=> ubus call keeperd notify " + text};
    }
    static std::string scriptLine() { return line(std::string("call ") + kScript + " \n"); }
    static std::string scriptStart() { return std::string("=> sh -c ") + kScript; }

    // A wired station, or one without address: the ARP change, and for the
    // former the script's line. A wireless one: the mesh event, the script's
    // line, the skip line of the wired test.
    std::vector<std::string> arp(bool script) const
    {
        std::vector<std::string> out = sent(NOTIFY_ARP_CHANGE);
        if (script)
            out.push_back(scriptLine());
        return out;
    }
    std::vector<std::string> mesh() const
    {
        std::vector<std::string> out = sent(NOTIFY_OSTREL_FROM_TESSERA);
        out.push_back(scriptLine());
        out.push_back(skip("ostrel_check_interface_is_ethernet returns false"));
        return out;
    }
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What the memory of stations holds of the station before and after its change.
enum Memory {
    kNeverKnown, // not before, not after
    kRemembered, // not before, then with the change's MAC
    kForgotten,  // before (as a mesh station), not after
    kWasWired,   // before as a wired station, not after
    kStillKnown, // before and after
};


TEST_F(Chain, EveryBranchWithItsLines)
{
    const char *mac = "02:00:00:00:00:0a";
    const char *ip = "192.168.1.10";
    const char *away = "192.168.2.77";
    constexpr int kNew = RTM_NEWNEIGH;
    constexpr int kDel = RTM_DELNEIGH;
    struct Row {
        const char *what;
        Change change;
        Memory memory;
        std::vector<std::string> (*trace)(const Trace &t);
    };
    const Row rows[] = {
        {"IPv6: its line, nothing else", {AF_INET6, kNew, "br-lan", mac, "fe80::5", 0, false, true}, kNeverKnown,
         [](const Trace &t) { return std::vector<std::string>{t.received()}; }},
        {"WAN: skipped before the pause", {AF_INET, kNew, "eth1", mac, "10.0.0.5", 0, false, true}, kNeverKnown,
         [](const Trace &t) { return std::vector<std::string>{t.received(), t.skip("interface is WAN")}; }},
        {"WAN: eth1 anywhere in the name", {AF_INET, kNew, "veth1.2", mac, "10.0.0.5", 0, false, true}, kNeverKnown,
         [](const Trace &t) { return std::vector<std::string>{t.received(), t.skip("interface is WAN")}; }},
        {"own MAC: skipped before the multicast test", {AF_INET, kNew, "br-lan", "03:00:00:00:00:01", ip, 0, true, true},
         kNeverKnown,
         [](const Trace &t) {
             return std::vector<std::string>{t.received(), t.skip("ostrel_check_MAC_is_mine returns true")};
         }},
        {"multicast: skipped", {AF_INET, kNew, "br-lan", "01:00:5e:00:00:fb", ip, 0, false, true}, kNeverKnown,
         [](const Trace &t) {
             return std::vector<std::string>{t.received(), t.skip("ostrel_is_mcast_ethaddr returns true")};
         }},
        {"outside the LAN: skipped", {AF_INET, kNew, "br-lan", mac, away, 0, false, true}, kNeverKnown,
         [](const Trace &t) {
             return std::vector<std::string>{t.received(), t.outside(),
                                             t.skip("ostrel_check_IP_is_LAN_network returns false")};
         }},
        {"wired: ARP change, then the script once it is delivered", {AF_INET, kNew, "br-lan", mac, ip, 0, false, true},
         kRemembered, [](const Trace &t) { return concat({{t.received()}, t.arp(true), {t.scriptStart()}}); }},
        {"no address: ARP change without wired test or script",
         {AF_BRIDGE, kNew, "br-lan", mac, kNoAddress, kNoDestination, false, false}, kNeverKnown,
         [](const Trace &t) { return concat({{t.noDestination("RTM_NEWNEIGH"), t.received()}, t.arp(false)}); }},
        {"wireless: mesh event, the script's line and the skip line, then the script",
         {AF_INET, kNew, "br-lan", mac, ip, 0, false, false}, kRemembered,
         [](const Trace &t) { return concat({{t.received()}, t.mesh(), {t.scriptStart()}}); }},
        {"wireless deletion: mesh event", {AF_INET, kDel, "br-lan", mac, ip, 0, false, false}, kForgotten,
         [](const Trace &t) { return concat({{t.received()}, t.mesh(), {t.scriptStart()}}); }},
        {"wired deletion: ARP change", {AF_INET, kDel, "br-lan", mac, ip, 0, false, true}, kForgotten,
         [](const Trace &t) { return concat({{t.received()}, t.arp(true), {t.scriptStart()}}); }},
        {"wired leave the bridge forgot already: ARP change, as it joined",
         {AF_INET, kDel, "br-lan", mac, ip, 0, false, false}, kWasWired,
         [](const Trace &t) { return concat({{t.received()}, t.arp(true), {t.scriptStart()}}); }},
        {"deletion skipped: the station stays known", {AF_INET, kDel, "br-lan", mac, away, 0, false, true},
         kStillKnown,
         [](const Trace &t) {
             return std::vector<std::string>{t.received(), t.outside(),
                                             t.skip("ostrel_check_IP_is_LAN_network returns false")};
         }},
        {"no interface index: its line, then reported", {AF_INET, kNew, "Unknown", mac, ip, kNoIfindex, false, true},
         kRemembered,
         [](const Trace &t) {
             return concat({{Trace::line("Fail rtnl_neigh_get_ifindex (RTM_NEWNEIGH) \n"), t.received()}, t.arp(true),
                            {t.scriptStart()}});
         }},
        {"no interface name: its line, then reported", {AF_INET, kDel, "Unknown", mac, ip, kNoIfname, false, false},
         kForgotten,
         [](const Trace &t) {
             return concat(
                 {{Trace::line("Invalid Interface Name Received from Kernel space in RTM_DELNEIGH notification\n"),
                   t.received()},
                  t.mesh(),
                  {t.scriptStart()}});
         }},
        {"no interface name nor address: both lines, in order",
         {AF_BRIDGE, kDel, "Unknown", mac, kNoAddress, kNoIfname | kNoDestination, false, true}, kNeverKnown,
         [](const Trace &t) {
             return concat(
                 {{Trace::line("Invalid Interface Name Received from Kernel space in RTM_DELNEIGH notification\n"),
                   t.noDestination("RTM_DELNEIGH"), t.received()},
                  t.arp(false)});
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const evrelayd_station st = record(row.change);
        if (row.memory == kForgotten || row.memory == kStillKnown || row.memory == kWasWired)
            known.remember(st.ifindex, st.ipv4, st.mac,
                                     row.memory == kWasWired ? NOTIFY_ARP_CHANGE : NOTIFY_OSTREL_FROM_TESSERA, "br-lan");
        ASSERT_EQ(queue.queue(st), 0);
        const std::string out = turnsUntilQuiet(kNowNs);
        EXPECT_EQ(entries(out), row.trace(Trace{st})) << out;
        EXPECT_EQ(queue.head(), nullptr);
        evrelayd_station told{};
        const bool isKnown = known.toldOf(st.ifindex, st.ipv4, told);
        EXPECT_EQ(isKnown, row.memory == kRemembered || row.memory == kStillKnown);
        if (isKnown) {
            EXPECT_EQ(macText(told.mac), row.change.mac);
        }
        known.forget(st.ifindex, st.ipv4);
    }
}

// Back-to-back reports: the mesh script waits while another change is due
// and until its reports are delivered, and starts once the run ends, or 5 s
// after the first report that put it off. Each row queues its changes, then
// takes one turn of the loop at each step's time (serving at most one
// change), and then turns until all is quiet.
TEST_F(Chain, MeshScriptOncePerRun)
{
    const Change a{AF_INET, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0a", "192.168.1.10", 0, false, false};
    const Change b{AF_INET, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0b", "192.168.1.11", 0, false, false};
    const Change c{AF_INET, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0c", "192.168.1.12", 0, false, false};
    const Change fromWan{AF_INET, RTM_NEWNEIGH, "eth1", "02:00:00:00:00:0d", "10.0.0.5", 0, false, false};
    const Change noAddress{AF_BRIDGE, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0e", kNoAddress, kNoDestination,
                           false, false};
    const int64_t later = kNowNs + 5 * kNsPerSecond;
    struct Queued {
        Change change;
        int64_t arrivedNs;
    };
    // What the step's turn and the turns after the last step write, given
    // the records of the queued changes in order.
    using Traces = std::vector<std::vector<std::string>>;
    struct Row {
        const char *what;
        std::vector<Queued> changes;
        std::vector<int64_t> turns;
        Traces (*traces)(const std::vector<evrelayd_station> &st);
    };
    const std::string start = Trace::scriptStart();
    const Row rows[] = {
        {"two reports: one script, after the second one's delivery",
         {{a, kLongAgoNs}, {b, kLongAgoNs}},
         {kNowNs, kNowNs},
         [](const std::vector<evrelayd_station> &st) {
             return Traces{concat({{Trace{st[0]}.received()}, Trace{st[0]}.mesh()}),
                           concat({{Trace{st[1]}.received()}, Trace{st[1]}.mesh()}),
                           {Trace::scriptStart()}};
         }},
        {"a run that ends in a skipped change: it starts after that one",
         {{a, kLongAgoNs}, {fromWan, kLongAgoNs}},
         {kNowNs, kNowNs},
         [](const std::vector<evrelayd_station> &st) {
             return Traces{concat({{Trace{st[0]}.received()}, Trace{st[0]}.mesh()}),
                           {Trace{st[1]}.received(), Trace{st[1]}.skip("interface is WAN"), Trace::scriptStart()},
                           {}};
         }},
        {"a change without address never runs it, but it waits for its delivery",
         {{a, kLongAgoNs}, {noAddress, kLongAgoNs}},
         {kNowNs, kNowNs},
         [](const std::vector<evrelayd_station> &st) {
             return Traces{concat({{Trace{st[0]}.received()}, Trace{st[0]}.mesh()}),
                           concat({{Trace::noDestination("RTM_NEWNEIGH"), Trace{st[1]}.received()},
                                   Trace{st[1]}.arp(false)}),
                           {Trace::scriptStart()}};
         }},
        {"a change without address before a report: one run, the report's",
         {{noAddress, kLongAgoNs}, {a, kLongAgoNs}},
         {kNowNs, kNowNs},
         [](const std::vector<evrelayd_station> &st) {
             return Traces{concat({{Trace::noDestination("RTM_NEWNEIGH"), Trace{st[0]}.received()},
                                   Trace{st[0]}.arp(false)}),
                           concat({{Trace{st[1]}.received()}, Trace{st[1]}.mesh()}),
                           {Trace::scriptStart()}};
         }},
        {"a change not yet due puts nothing off: each report has its script",
         {{a, kLongAgoNs}, {b, kNowNs}},
         {kNowNs, kNowNs, kNowNs + kNsPerSecond},
         [](const std::vector<evrelayd_station> &st) {
             return Traces{concat({{Trace{st[0]}.received()}, Trace{st[0]}.mesh()}),
                           {Trace::scriptStart()},
                           concat({{Trace{st[1]}.received()}, Trace{st[1]}.mesh()}),
                           {Trace::scriptStart()}};
         }},
        {"5 s after the first report that put it off, a report starts it although more are due",
         {{a, kLongAgoNs}, {b, kLongAgoNs}, {c, kLongAgoNs}, {fromWan, kLongAgoNs}},
         {kNowNs, later - 1, later, later},
         [](const std::vector<evrelayd_station> &st) {
             return Traces{concat({{Trace{st[0]}.received()}, Trace{st[0]}.mesh()}),
                           concat({{Trace{st[1]}.received()}, Trace{st[1]}.mesh()}),
                           concat({{Trace{st[2]}.received()}, Trace{st[2]}.mesh(), {Trace::scriptStart()}}),
                           {Trace{st[3]}.received(), Trace{st[3]}.skip("interface is WAN")},
                           {}};
         }},
        {"5 s after, a skipped change starts it although more are due",
         {{a, kLongAgoNs}, {fromWan, kLongAgoNs}, {b, kLongAgoNs}},
         {kNowNs, later, later},
         [](const std::vector<evrelayd_station> &st) {
             return Traces{concat({{Trace{st[0]}.received()}, Trace{st[0]}.mesh()}),
                           {Trace{st[1]}.received(), Trace{st[1]}.skip("interface is WAN"), Trace::scriptStart()},
                           concat({{Trace{st[2]}.received()}, Trace{st[2]}.mesh()}),
                           {Trace::scriptStart()}};
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<evrelayd_station> queued;
        for (const Queued &q : row.changes) {
            queued.push_back(record(q.change, q.arrivedNs));
            ASSERT_EQ(queue.queue(queued.back()), 0);
        }
        const Traces traces = row.traces(queued);
        ASSERT_EQ(traces.size(), row.turns.size() + 1);
        for (size_t i = 0; i < row.turns.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string out = oneTurn(row.turns[i]);
            EXPECT_EQ(entries(out), traces[i]) << out;
        }
        const std::string out = turnsUntilQuiet(row.turns.back());
        EXPECT_EQ(entries(out), traces.back()) << out;
        EXPECT_EQ(queue.head(), nullptr);
        for (const evrelayd_station &st : queued)
            known.forget(st.ifindex, st.ipv4);
    }
}

// A change whose station has a notification on its way waits, and so do
// the later changes of that station; the changes of other stations behind
// it go meanwhile. Each row's changes are queued at once, their clients
// kept running until every change that may go has gone.
TEST_F(Chain, OtherStationsGoPastOneOnItsWay)
{
    const Change a{AF_INET, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0a", "192.168.1.10", 0, false, true};
    const Change aGone{AF_INET, RTM_DELNEIGH, "br-lan", "02:00:00:00:00:0a", "192.168.1.10", 0, false, true};
    const Change aPort{AF_BRIDGE, RTM_NEWNEIGH, "lan1", "02:00:00:00:00:0a", kNoAddress, kNoDestination, false, true};
    const Change b{AF_INET, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0b", "192.168.1.11", 0, false, true};
    const Change bPort{AF_BRIDGE, RTM_NEWNEIGH, "lan2", "02:00:00:00:00:0b", kNoAddress, kNoDestination, false, true};
    // Another MAC on a's address: the same station for its order.
    const Change aAddress{AF_INET, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0c", "192.168.1.10", 0, false, true};
    struct Row {
        const char *what;
        std::vector<Change> changes;
        // The order the clients start in while the first ones run, then
        // once they have ended: indexes into changes.
        std::vector<size_t> whileRunning, after;
    };
    const Row rows[] = {
        {"pairs of one station each: one of each pair at once", {aPort, a, bPort, b}, {0, 2}, {1, 3}},
        {"a station's later changes wait behind its first", {a, aGone, b}, {0, 2}, {1}},
        {"the same address is the same station", {a, aAddress, b}, {0, 2}, {1}},
        {"stations of their own: all at once", {a, b}, {0, 1}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        evrelayd_resetStandin();
        evrelayd_standin().running = true;
        std::vector<std::string> macs;
        for (const Change &c : row.changes) {
            ASSERT_EQ(queue.queue(record(c)), 0);
            macs.push_back(std::string("\"pv1\": \"") + c.mac + "\"");
        }
        const auto startedSince = [](size_t from) {
            std::vector<std::string> args;
            for (size_t i = from; i < evrelayd_standin().started.size(); ++i) {
                if (evrelayd_standin().started[i].front() == "ubus")
                    args.push_back(evrelayd_standin().started[i].back());
            }
            return args;
        };
        const auto expected = [&](const std::vector<size_t> &order) {
            std::vector<std::string> found;
            found.reserve(order.size());
            for (const size_t i : order)
                found.push_back(macs[i]);
            return found;
        };
        const auto sentIn = [](const std::vector<std::string> &args) {
            std::vector<std::string> found;
            found.reserve(args.size());
            for (const std::string &arg : args)
                found.push_back(arg.substr(arg.find("\"pv1\": \""), 26));
            return found;
        };
        (void)turnsUntilQuiet(kNowNs);
        EXPECT_EQ(sentIn(startedSince(0)), expected(row.whileRunning));
        const size_t before = evrelayd_standin().started.size();
        evrelayd_standin().running = false;
        (void)turnsUntilQuiet(kNowNs);
        EXPECT_EQ(sentIn(startedSince(before)), expected(row.after));
        EXPECT_EQ(queue.head(), nullptr);
        for (const Change &c : row.changes) {
            const evrelayd_station st = record(c);
            known.forget(st.ifindex, st.ipv4);
        }
    }
}

} // namespace
