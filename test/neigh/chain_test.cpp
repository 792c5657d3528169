// The decision chain of a station change, one row per branch: the record as
// it was gathered, the answers of the station checks, and what comes of it,
// namely the chain's lines in order with the checks asked and the children
// started between them, and whether the station is known afterwards. The
// checks are stand-ins, so nothing pauses, no pipeline or child starts and no
// root is needed; the record goes through the real queue.
#include "core/core.h"
#include "core/log.h"
#include "neigh/chain.h"
#include "neigh/known.h"
#include "neigh/queue.h"
#include "notify/notify.h"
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

// What the stand-in checks answer.
struct Answers {
    uint32_t mine, mcast, lan, wired;
};
Answers gAnswers{};

// Each stand-in writes its call on the console, between the chain's lines.
void mark(const std::string &call)
{
    printf("=> %s\n", call.c_str());
    fflush(stdout);
}

uint32_t mine(const evrelayd_station &st)
{
    mark("ostrel_check_MAC_is_mine(" + std::string(st.mac) + ")");
    return gAnswers.mine;
}

uint32_t mcast(const char *mac)
{
    mark("ostrel_is_mcast_ethaddr(" + std::string(mac) + ")");
    return gAnswers.mcast;
}

uint32_t lan(const char *ip)
{
    mark("ostrel_check_IP_is_LAN_network(" + std::string(ip) + ")");
    return gAnswers.lan;
}

uint32_t wired(const evrelayd_station &st)
{
    mark("ostrel_check_interface_is_ethernet(" + std::string(st.mac) + ")");
    return gAnswers.wired;
}

const char *kindName(evrelayd_notifyKind kind)
{
    switch (kind) {
    case NOTIFY_TC_CHANGE:
        return "NOTIFY_TC_CHANGE";
    case NOTIFY_ARP_CHANGE:
        return "NOTIFY_ARP_CHANGE";
    case NOTIFY_OSTREL_FROM_TESSERA:
        return "NOTIFY_OSTREL_FROM_TESSERA";
    case NOTIFY_KIND_COUNT:
        break;
    }
    return "?";
}

void notify(const char *func, evrelayd_notifyKind kind, const evrelayd_notifyValues &values)
{
    std::string call = std::string("evrelayd_sendNotify(") + func + ", " + kindName(kind);
    evrelayd_numberText spare{};
    for (size_t i = 0; i < values.size(); i++)
        call += std::string(", ") + values[i].text(spare);
    mark(call + ")");
}

void meshScript()
{
    mark("evrelayd_runMeshScript()");
}

void meshScriptLine()
{
    mark("evrelayd_logMeshScript()");
}

void meshScriptStart()
{
    mark("evrelayd_startMeshScript()");
}

// The stand-ins for the lifetime of the object, then whatever was installed before.
class StandInChecks {
public:
    StandInChecks() : saved_(gStationChecks)
    {
        gStationChecks.macIsMine = mine;
        gStationChecks.isMcastEthaddr = mcast;
        gStationChecks.ipIsLanNetwork = lan;
        gStationChecks.interfaceIsEthernet = wired;
        gStationChecks.sendNotify = notify;
        gStationChecks.runMeshScript = meshScript;
        gStationChecks.logMeshScript = meshScriptLine;
        gStationChecks.startMeshScript = meshScriptStart;
    }
    StandInChecks(const StandInChecks &) = delete;
    StandInChecks &operator=(const StandInChecks &) = delete;
    ~StandInChecks() { gStationChecks = saved_; }

private:
    evrelayd_stationChecks saved_;
};

// The console output as entries: "[LEVEL] func:text" for a log line, "=> call"
// for a stand-in's call, and "?? text" for anything else that was written.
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

// A change as the gathering left it.
struct Change {
    int family;
    int type;
    const char *ifname;
    const char *mac;
    const char *ip;
    unsigned notes;
};

evrelayd_station record(const Change &c)
{
    evrelayd_station st{};
    snprintf(st.mac, sizeof(st.mac), "%s", c.mac);
    snprintf(st.ifname, sizeof(st.ifname), "%s", c.ifname);
    snprintf(st.ip, sizeof(st.ip), "%s", c.ip);
    st.type = c.type;
    st.family = c.family;
    st.ifindex = (c.notes & kNoIfindex) != 0 ? -1 : kBridge;
    if (c.family == AF_INET)
        inet_pton(AF_INET, c.ip, &st.ipv4);
    st.arrivedNs = kLongAgoNs;
    st.notes = c.notes;
    return st;
}

void replaceAll(std::string &text, const std::string &what, const std::string &with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The entry with the station's texts in place of $data, $mac, $ifname, $ip and $status.
std::string expand(std::string entry, const evrelayd_station &st)
{
    const std::string status = st.type == RTM_NEWNEIGH ? "NeighbourAdded" : "NeighbourDeleted";
    replaceAll(entry, "$data",
               std::string("Interface [") + st.ifname + "] MAC [" + st.mac + "] IP [" + st.ip + "] Msg [" + status +
                   "] \n");
    replaceAll(entry, "$mac", st.mac);
    replaceAll(entry, "$ifname", st.ifname);
    replaceAll(entry, "$ip", st.ip);
    replaceAll(entry, "$status", status);
    return entry;
}

// What the memory of stations holds of the station before and after its change.
enum Memory {
    kNeverKnown,  // not before, not after
    kRemembered,  // not before, then with the change's MAC
    kForgotten,   // before (as a mesh station), not after
    kWasWired,    // before as a wired station, not after
    kStillKnown,  // before and after
};

void forget(int ifindex, uint32_t ipv4, const char * /*mac*/, void * /*arg*/)
{
    evrelayd_forgetStation(ifindex, ipv4);
}

class Chain : public ::testing::Test {
protected:
    void SetUp() override { evrelayd_dropStations(); }
    void TearDown() override
    {
        evrelayd_dropStations();
        evrelayd_forEachUnseenKnown(forget, nullptr);
    }

    PrivateRunEnv env_{EVR_DEBUG};
    StandInChecks checks_;
};

// The entries of a trace, the station's texts still to fill in.
struct Trace {
    const std::string line = "[DEBUG] evrelayd_extractObj:";
    const std::string received = line + "Received ARP table change event $data";
    const std::string skip = line + "Skip NOTIFY_ARP_CHANGE because ";
    const std::string mine = "=> ostrel_check_MAC_is_mine($mac)";
    const std::string multicast = "=> ostrel_is_mcast_ethaddr($mac)";
    const std::string subnet = "=> ostrel_check_IP_is_LAN_network($ip)";
    const std::string ethernet = "=> ostrel_check_interface_is_ethernet($mac)";
    const std::string arp =
        "=> evrelayd_sendNotify(evrelayd_extractObj, NOTIFY_ARP_CHANGE, $mac, $ifname, $ip, $status)";
    const std::string mesh =
        "=> evrelayd_sendNotify(evrelayd_extractObj, NOTIFY_OSTREL_FROM_TESSERA, $mac, $ifname, $ip, $status)";
    const std::string script = "=> evrelayd_runMeshScript()";
    const std::string putOff = "=> evrelayd_logMeshScript()";
    const std::string start = "=> evrelayd_startMeshScript()";
    const std::string notWired = skip + "ostrel_check_interface_is_ethernet returns false with data $data";
    const std::string outside = skip + "ostrel_check_IP_is_LAN_network returns false with data $data";
    const std::string wan = skip + "interface is WAN with data $data";
    const std::string noDestination =
        line + "Invalid Distant IP Address Received from Kernel space in RTM_NEWNEIGH notification\n";

    // A wireless station reported, with what comes of the mesh script.
    std::vector<std::string> meshReport(const std::string &scriptEntry) const
    {
        return {received, mine, multicast, subnet, ethernet, mesh, scriptEntry, notWired};
    }
};

TEST_F(Chain, EveryBranchWithItsLines)
{
    const Trace t;

    const char *mac = "02:00:00:00:00:0a";
    const char *ip = "192.168.1.10";
    constexpr int kNew = RTM_NEWNEIGH;
    constexpr int kDel = RTM_DELNEIGH;
    struct Row {
        const char *what;
        Change change;
        Answers answers;
        std::vector<std::string> trace;
        Memory memory;
    };
    const Row rows[] = {
        {"IPv6: its line, nothing else", {AF_INET6, kNew, "br-lan", mac, "fe80::5", 0}, {0, 0, 1, 1}, {t.received},
         kNeverKnown},
        {"WAN: skipped before the pause", {AF_INET, kNew, "eth1", mac, "10.0.0.5", 0}, {0, 0, 1, 1},
         {t.received, t.skip + "interface is WAN with data $data"}, kNeverKnown},
        {"WAN: eth1 anywhere in the name", {AF_INET, kNew, "veth1.2", mac, "10.0.0.5", 0}, {0, 0, 1, 1},
         {t.received, t.skip + "interface is WAN with data $data"}, kNeverKnown},
        {"own MAC: skipped, multicast not asked", {AF_INET, kNew, "br-lan", "03:00:00:00:00:01", ip, 0},
         {1, 1, 1, 1}, {t.received, t.mine, t.skip + "ostrel_check_MAC_is_mine returns true with data $data"},
         kNeverKnown},
        {"multicast: skipped", {AF_INET, kNew, "br-lan", "01:00:5e:00:00:fb", ip, 0}, {0, 1, 1, 1},
         {t.received, t.mine, t.multicast, t.skip + "ostrel_is_mcast_ethaddr returns true with data $data"},
         kNeverKnown},
        {"outside the LAN: skipped", {AF_INET, kNew, "br-lan", mac, "192.168.2.77", 0}, {0, 0, 0, 1},
         {t.received, t.mine, t.multicast, t.subnet, t.outside}, kNeverKnown},
        {"wired: ARP change, then the script", {AF_INET, kNew, "br-lan", mac, ip, 0}, {0, 0, 1, 1},
         {t.received, t.mine, t.multicast, t.subnet, t.ethernet, t.arp, t.script}, kRemembered},
        {"no address: ARP change without wired test or script",
         {AF_BRIDGE, kNew, "br-lan", mac, kNoAddress, kNoDestination}, {0, 0, 1, 0},
         {t.line + "Invalid Distant IP Address Received from Kernel space in RTM_NEWNEIGH notification\n", t.received,
          t.mine, t.multicast, t.subnet, t.arp},
         kNeverKnown},
        {"wireless: mesh event, the script, then its skip line", {AF_INET, kNew, "br-lan", mac, ip, 0},
         {0, 0, 1, 0}, t.meshReport(t.script), kRemembered},
        {"wireless deletion: mesh event", {AF_INET, kDel, "br-lan", mac, ip, 0}, {0, 0, 1, 0},
         t.meshReport(t.script), kForgotten},
        {"wired deletion: ARP change", {AF_INET, kDel, "br-lan", mac, ip, 0}, {0, 0, 1, 1},
         {t.received, t.mine, t.multicast, t.subnet, t.ethernet, t.arp, t.script}, kForgotten},
        {"wired leave the bridge forgot already: ARP change, as it joined", {AF_INET, kDel, "br-lan", mac, ip, 0},
         {0, 0, 1, 0}, {t.received, t.mine, t.multicast, t.subnet, t.ethernet, t.arp, t.script}, kWasWired},
        {"deletion skipped: the station stays known", {AF_INET, kDel, "br-lan", mac, ip, 0}, {0, 0, 0, 1},
         {t.received, t.mine, t.multicast, t.subnet, t.outside}, kStillKnown},
        {"no interface index: its line, then reported", {AF_INET, kNew, "Unknown", mac, ip, kNoIfindex},
         {0, 0, 1, 1},
         {t.line + "Fail rtnl_neigh_get_ifindex (RTM_NEWNEIGH) \n", t.received, t.mine, t.multicast, t.subnet,
          t.ethernet, t.arp, t.script},
         kRemembered},
        {"no interface name: its line, then reported", {AF_INET, kDel, "Unknown", mac, ip, kNoIfname},
         {0, 0, 1, 0},
         {t.line + "Invalid Interface Name Received from Kernel space in RTM_DELNEIGH notification\n", t.received,
          t.mine, t.multicast, t.subnet, t.ethernet, t.mesh, t.script, t.notWired},
         kForgotten},
        {"no interface name nor address: both lines, in order",
         {AF_BRIDGE, kDel, "Unknown", mac, kNoAddress, kNoIfname | kNoDestination}, {0, 0, 1, 1},
         {t.line + "Invalid Interface Name Received from Kernel space in RTM_DELNEIGH notification\n",
          t.line + "Invalid Distant IP Address Received from Kernel space in RTM_DELNEIGH notification\n", t.received,
          t.mine, t.multicast, t.subnet, t.arp},
         kNeverKnown},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const evrelayd_station st = record(row.change);
        gAnswers = row.answers;
        if (row.memory == kForgotten || row.memory == kStillKnown || row.memory == kWasWired)
            evrelayd_rememberStation(st.ifindex, st.ipv4, st.mac,
                                     row.memory == kWasWired ? NOTIFY_ARP_CHANGE : NOTIFY_OSTREL_FROM_TESSERA);
        ASSERT_EQ(evrelayd_queueStation(st), 0);
        std::string out;
        {
            ConsoleCapture capture;
            evrelayd_serveStation(kNowNs);
            out = capture.text();
        }
        std::vector<std::string> trace;
        for (const std::string &entry : row.trace)
            trace.push_back(expand(entry, st));
        EXPECT_EQ(entries(out), trace) << out;
        EXPECT_EQ(evrelayd_headStation(), nullptr);
        const char *known = evrelayd_knownMac(st.ifindex, st.ipv4);
        EXPECT_EQ(known != nullptr, row.memory == kRemembered || row.memory == kStillKnown);
        if (known != nullptr) {
            EXPECT_STREQ(known, st.mac);
        }
        evrelayd_forgetStation(st.ifindex, st.ipv4);
    }
}

} // namespace

// Back-to-back reports: the mesh script's start is put off while another
// change is due, and made once the run ends or 5 s after the first report
// that put it off. Each row queues its changes, then serves them one after
// the other at the given times.
TEST_F(Chain, MeshScriptOncePerRun)
{
    const Trace t;

    const Change a{AF_INET, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0a", "192.168.1.10", 0};
    const Change b{AF_INET, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0b", "192.168.1.11", 0};
    const Change c{AF_INET, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0c", "192.168.1.12", 0};
    const Change fromWan{AF_INET, RTM_NEWNEIGH, "eth1", "02:00:00:00:00:0d", "10.0.0.5", 0};
    const Change noAddress{AF_BRIDGE, RTM_NEWNEIGH, "br-lan", "02:00:00:00:00:0e", kNoAddress, kNoDestination};
    const int64_t later = kNowNs + 5 * kNsPerSecond;
    struct Step {
        Change change;
        int64_t arrivedNs;
        int64_t servedNs;
        std::vector<std::string> trace;
    };
    struct Row {
        const char *what;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"two reports: the first puts it off, the second runs it",
         {{a, kLongAgoNs, kNowNs, t.meshReport(t.putOff)},
          {b, kLongAgoNs, kNowNs, t.meshReport(t.script)}}},
        {"a run that ends in a skipped change: it starts after that one",
         {{a, kLongAgoNs, kNowNs, t.meshReport(t.putOff)},
          {fromWan, kLongAgoNs, kNowNs, {t.received, t.wan, t.start}}}},
        {"a change without address never runs it, but ends the run",
         {{a, kLongAgoNs, kNowNs, t.meshReport(t.putOff)},
          {noAddress,
           kLongAgoNs,
           kNowNs,
           {t.noDestination, t.received, t.mine, t.multicast, t.subnet, t.arp, t.start}}}},
        {"a change without address before a report: one run, the report's",
         {{noAddress, kLongAgoNs, kNowNs, {t.noDestination, t.received, t.mine, t.multicast, t.subnet, t.arp}},
          {a, kLongAgoNs, kNowNs, t.meshReport(t.script)}}},
        {"a change not yet due puts nothing off",
         {{a, kLongAgoNs, kNowNs, t.meshReport(t.script)},
          {b, kNowNs, kNowNs + kNsPerSecond, t.meshReport(t.script)}}},
        {"5 s after the first report that put it off, a report runs it although more are due",
         {{a, kLongAgoNs, kNowNs, t.meshReport(t.putOff)},
          {b, kLongAgoNs, later - 1, t.meshReport(t.putOff)},
          {c, kLongAgoNs, later, t.meshReport(t.script)},
          {fromWan, kLongAgoNs, later, {t.received, t.wan}}}},
        {"5 s after, a skipped change starts it although more are due",
         {{a, kLongAgoNs, kNowNs, t.meshReport(t.putOff)},
          {fromWan, kLongAgoNs, later, {t.received, t.wan, t.start}},
          {b, kLongAgoNs, later, t.meshReport(t.script)}}},
    };
    gAnswers = Answers{0, 0, 1, 0};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<evrelayd_station> queued;
        for (const Step &step : row.steps) {
            evrelayd_station st = record(step.change);
            st.arrivedNs = step.arrivedNs;
            ASSERT_EQ(evrelayd_queueStation(st), 0);
            queued.push_back(st);
        }
        for (size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE(i);
            std::string out;
            {
                ConsoleCapture capture;
                evrelayd_serveStation(row.steps[i].servedNs);
                out = capture.text();
            }
            std::vector<std::string> trace;
            for (const std::string &entry : row.steps[i].trace)
                trace.push_back(expand(entry, queued[i]));
            EXPECT_EQ(entries(out), trace) << out;
        }
        EXPECT_EQ(evrelayd_headStation(), nullptr);
        for (const evrelayd_station &st : queued)
            evrelayd_forgetStation(st.ifindex, st.ipv4);
    }
}
