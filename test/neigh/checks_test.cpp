// The station checks: address parsing, multicast, LAN subnet, and the
// bridge's forwarding listing, filtered as grep would, read from a stand-in
// brctl.
#include "bridge/bridge.h"
#include "core/core.h"
#include "core/log.h"
#include "neigh/neigh.h"
#include "support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <iterator>
#include <linux/rtnetlink.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kMac = "00:11:22:33:44:55";

struct ConsoleLine {
    std::string level, func, text;
};

// Runs fn with every message on the console and returns the lines printed.
std::vector<ConsoleLine> console(const std::function<void()> &fn)
{
    unevrelaydLogType = 2;
    unevrelaydLogLevel = 7;
    ConsoleCapture capture;
    fn();
    const std::string out = capture.text();
    static const std::regex line(R"(<[^>]*> \[([A-Z]+)\] evrelayd\{([^,]*), \d+\}:([\s\S]*?)\x1b\[0m)");
    std::vector<ConsoleLine> found;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        found.push_back({(*it)[1], (*it)[2], (*it)[3]});
    return found;
}

void setBridge(const char *ip, const char *mask)
{
    snprintf(OTL_bridge_IP, sizeof(OTL_bridge_IP), "%s", ip);
    snprintf(OTL_bridge_netmask, sizeof(OTL_bridge_netmask), "%s", mask);
}

TEST(Checks, ParseIpv4)
{
    struct Row {
        const char *text;
        uint32_t word;
    };
    const Row rows[] = {
        {"192.168.1.10", htonl(0xC0A8010AU)},
        {nullptr, 0},
        {"0.0.0.0", 0},
        {"abc", 0xFFFFFFFFU},
        {"255.255.255.255", 0xFFFFFFFFU},
    };
    for (const Row &r : rows)
        EXPECT_EQ(ostrel_parse_ipv4(r.text), r.word) << (r.text ? r.text : "(null)");
}

TEST(Checks, MulticastBit)
{
    struct Row {
        const char *mac;
        uint32_t mcast;
    };
    const Row rows[] = {
        {"01:00:5e:00:00:fb", 1}, {"ff:ff:ff:ff:ff:ff", 1}, {"33:33:00:00:00:01", 1},
        {"00:11:22:33:44:55", 0}, {"fe:00:00:00:00:01", 0}, {"02:00:00:00:00:01", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(ostrel_is_mcast_ethaddr(r.mac), r.mcast) << r.mac;
}

TEST(Checks, LanSubnet)
{
    struct Row {
        const char *bridgeIp, *netmask, *ip;
        uint32_t result;
        const char *level, *text; // the one line expected, or none
    };
    const char *invalid = "Validation check is failure. IP Address [%s] is invalid.\n";
    const char *missing = "received bridge IP, Netmask is NULL. skip this function. \n";
    const Row rows[] = {
        {"192.168.1.1", "255.255.255.0", "192.168.1.77", 1, nullptr, nullptr},
        {"192.168.1.1", "255.255.255.0", "192.168.2.77", 0, "DEBUG",
         "received IP address [%s] is NOT same network with bridge. \n"},
        {"192.168.1.1", "255.255.255.0", "0.0.0.0", 1, nullptr, nullptr},
        {"192.168.1.1", "255.255.255.0", "abc", 0, "ERROR", invalid},
        {"192.168.1.1", "255.255.255.0", "255.255.255.255", 0, "ERROR", invalid},
        {"192.168.1.1", "255.255.255.255", "192.168.1.1", 0, "ERROR", invalid},
        {"192.168.1.1", "255.255.255.255", "0.0.0.0", 0, "ERROR", invalid},
        {"bad", "255.255.255.0", "192.168.1.77", 0, "ERROR", invalid},
        {"", "255.255.255.0", "192.168.1.77", 1, "ERROR", missing},
        {"192.168.1.1", "", "abc", 1, "ERROR", missing},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.bridgeIp) + " / " + r.netmask + " / " + r.ip);
        setBridge(r.bridgeIp, r.netmask);
        uint32_t result = 2;
        const auto lines = console([&] { result = ostrel_check_IP_is_LAN_network(r.ip); });
        EXPECT_EQ(result, r.result);
        ASSERT_EQ(lines.size(), r.level ? 1U : 0U);
        if (r.level == nullptr)
            continue;
        std::string text = r.text;
        const size_t at = text.find("%s");
        if (at != std::string::npos)
            text.replace(at, 2, r.ip);
        EXPECT_EQ(lines[0].level, r.level);
        EXPECT_EQ(lines[0].func, "ostrel_check_IP_is_LAN_network");
        EXPECT_EQ(lines[0].text, text);
    }
}

void writeScript(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// A change due long ago, whose own-address test needs the listing.
evrelayd_station dueChange(const char *mac, int64_t arrivedNs = 1)
{
    evrelayd_station st{};
    snprintf(st.mac, sizeof(st.mac), "%s", mac);
    snprintf(st.ifname, sizeof(st.ifname), "br-lan");
    snprintf(st.ip, sizeof(st.ip), "192.168.1.10");
    st.type = RTM_NEWNEIGH;
    st.family = AF_INET;
    st.arrivedNs = arrivedNs;
    return st;
}

constexpr int64_t kNowNs = 100 * kNsPerSecond;

// The listing a stand-in readListing hands to the filter, in pieces of
// kChunk bytes, so that lines and MACs are cut at every place.
std::string gListing;
size_t gChunk = 1;
int gListingReads = 0;

int listingFromMemory(ostrel_listingSink sink, void *arg)
{
    ++gListingReads;
    ostrel_lineSplitter lines(sink, arg);
    for (size_t at = 0; at < gListing.size(); at += gChunk)
        lines.feed(gListing.data() + at, std::min(gChunk, gListing.size() - at));
    lines.finish();
    return 0;
}

// The real filter, fed by a stand-in listing; the queue is left empty.
class Listing : public ::testing::Test {
protected:
    void SetUp() override
    {
        evrelayd_dropStations();
        gStationChecks.readListing = listingFromMemory;
        gListingReads = 0;
    }
    void TearDown() override
    {
        evrelayd_dropStations();
        gStationChecks = saved_;
    }

    const evrelayd_stationChecks saved_ = gStationChecks;
};

// What "grep WORD | grep MAC" passes of the listing.
bool grepPasses(const std::string &listing, const char *word, const char *mac)
{
    char path[] = "/tmp/evr-listing-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, listing.data(), listing.size()), static_cast<ssize_t>(listing.size()));
    close(fd);
    const std::string cmd = std::string("grep ") + word + " " + path + " | grep " + mac;
    FILE *out = popen(cmd.c_str(), "r");
    const bool printed = fgetc(out) != EOF;
    pclose(out);
    unlink(path);
    return printed;
}

TEST_F(Listing, FilterAgreesWithGrep)
{
    const std::string head = "port name\tmac addr\t\tis local?\tageing timer\n";
    std::string many;
    for (int i = 0; i < 10000; ++i) {
        char row[64];
        snprintf(row, sizeof(row), "lan%d\t02:00:00:%02x:%02x:%02x\tno\t\t 12.34\n", i % 64, i >> 16, (i >> 8) & 255,
                 i & 255);
        many += row;
    }
    const std::string padding(1200, 'x');
    struct Row {
        const char *name;
        std::string listing;
    };
    std::vector<Row> rows = {
        {"on eth0", head + "eth0\t00:11:22:33:44:55\tno\t\t  1.00\n"},
        {"own address on wlan0", head + "wlan0\t00:11:22:33:44:55\tyes\t\t  0.00\n"},
        {"other stations only", head + "eth0\t00:11:22:33:44:66\tyes\t\t0.00\nwlan0\t00:11:22:33:44:77\tno\t2.00\n"},
        {"the words and the MAC on different lines", head + "eth0\tyes\n00:11:22:33:44:55\n"},
        {"the MAC inside a longer text", "eth0\t00:11:22:33:44:5566\tyes\n"},
        {"a longer MAC's tail", "eth0\tff:00:11:22:33:44:55\tno\n"},
        {"eth0 inside a longer name", "veth0.5\t00:11:22:33:44:55\tno\n"},
        {"eth01 is eth0 too", "eth01\t00:11:22:33:44:55\tno\n"},
        {"eth1 is not", "eth1\t00:11:22:33:44:55\tno\n"},
        {"yes anywhere", "wlan0\t00:11:22:33:44:55\tno\teyes\n"},
        {"upper case MAC", "eth0\t00:11:22:33:44:AA\tyes\n"},
        {"upper case word", "ETH0\t00:11:22:33:44:55\tYES\n"},
        {"empty listing", ""},
        {"only a blank line", "\n"},
        {"no final line feed", head + "eth0\t00:11:22:33:44:55\tyes"},
        {"carriage returns", "eth0\t00:11:22:33:44:55\r\nyes\r\n"},
        {"10,000 lines, the station last", head + many + "eth0\t00:11:22:33:44:55\tno\t\t  1.00\n"},
        {"10,000 lines, the station first", head + "wlan0\t00:11:22:33:44:55\tyes\n" + many},
        {"a long line, MAC and word far apart", "eth0" + padding + "00:11:22:33:44:55" + padding + "yes\n"},
        {"a long line, then the MAC on the next", padding + "eth0\n00:11:22:33:44:55\n"},
    };
    // Lines that fill the reader's buffer: the MAC and a word at every place
    // around its end.
    for (size_t pad = 490; pad < 520; ++pad) {
        rows.push_back({"the MAC near the buffer's end", "eth0" + std::string(pad, 'x') + "00:11:22:33:44:55\n"});
        rows.push_back({"a word near the buffer's end", "00:11:22:33:44:55" + std::string(pad, 'x') + "yes\n"});
    }
    const char *mac = "00:11:22:33:44:55";
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(chunk));
            gListing = r.listing;
            gChunk = chunk;
            ASSERT_EQ(evrelayd_queueStation(dueChange(mac)), 0);
            evrelayd_answerDueStations(kNowNs);
            const evrelayd_station &st = *evrelayd_headStation();
            EXPECT_EQ(st.listing, kListed);
            EXPECT_EQ(ostrel_check_MAC_is_mine(st), grepPasses(r.listing, "yes", mac) ? 1U : 0U);
            EXPECT_EQ(ostrel_check_interface_is_ethernet(st), grepPasses(r.listing, "eth0", mac) ? 1U : 0U);
            evrelayd_dropStations();
        }
    }
}

// A listing serves every change that is due when it is read, each with its
// own answers, and no change that is due later; one read for them all.
TEST_F(Listing, ServesWhatIsDueWhenRead)
{
    gListing = "eth0\t02:00:00:00:00:01\tno\nwlan0\t02:00:00:00:00:02\tyes\n"
               "eth0\t02:00:00:00:00:03\tno\neth0\t02:00:00:00:00:05\tno\n";
    gChunk = 4096;
    struct Row {
        const char *name;
        evrelayd_station change;
        uint8_t listing;
        bool own, wired;
    };
    evrelayd_station wan = dueChange("02:00:00:00:00:03");
    snprintf(wan.ifname, sizeof(wan.ifname), "eth1");
    evrelayd_station v6 = dueChange("02:00:00:00:00:03");
    v6.family = AF_INET6;
    snprintf(v6.ip, sizeof(v6.ip), "fe80::3");
    evrelayd_station answered = dueChange("02:00:00:00:00:05");
    answered.listing = kListed;
    answered.ownAddress = true;
    const Row rows[] = {
        {"due long ago, on eth0", dueChange("02:00:00:00:00:01"), kListed, false, true},
        {"due long ago, own", dueChange("02:00:00:00:00:02"), kListed, true, false},
        {"due exactly now", dueChange("02:00:00:00:00:03", kNowNs - kNsPerSecond), kListed, false, true},
        {"due a nanosecond later", dueChange("02:00:00:00:00:01", kNowNs - kNsPerSecond + 1), kUnlisted, false, false},
        {"arrived now", dueChange("02:00:00:00:00:02", kNowNs), kUnlisted, false, false},
        {"WAN: asks no listing", wan, kUnlisted, false, false},
        {"IPv6: asks no listing", v6, kUnlisted, false, false},
        {"answered before: keeps its answers", answered, kListed, true, false},
        {"not in the listing", dueChange("02:00:00:00:00:04"), kListed, false, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Distinct stations, so that none is dropped as a repeat.
        evrelayd_station st = rows[i].change;
        snprintf(st.ip, sizeof(st.ip), "192.168.1.%zu", 10 + i);
        ASSERT_EQ(evrelayd_queueStation(st), 0) << rows[i].name;
    }
    evrelayd_answerDueStations(kNowNs);
    EXPECT_EQ(gListingReads, 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &r = rows[i];
        const evrelayd_station &st = evrelayd_pendingStation(i);
        EXPECT_EQ(st.listing, r.listing) << r.name;
        EXPECT_EQ(st.ownAddress, r.own) << r.name;
        EXPECT_EQ(st.wiredPort, r.wired) << r.name;
    }
}

// The real brctl run: a stand-in that prints EVR_BRCTL_OUT after a pause
// (so that reads get interrupted) and lingers after closing its output (so
// that the wait for its end is interrupted too).
class Showmacs : public Listing {
protected:
    void SetUp() override
    {
        Listing::SetUp();
        gStationChecks.readListing = ostrel_read_showmacs;
        char tmpl[] = "/tmp/evr-brctl-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_.set((dir_ + ":" + path_.old()).c_str());
    }
    void TearDown() override
    {
        std::system(("rm -rf " + dir_).c_str());
        Listing::TearDown();
    }
    void installBrctl(const std::string &body) { writeScript(dir_ + "/brctl", body); }
    void installListing(const char *text)
    {
        listing_.set(text);
        installBrctl("[ \"$*\" = \"showmacs br-lan\" ] || exit 1\nsleep 0.2\nprintf '%b' \"$EVR_BRCTL_OUT\"\n"
                     "exec >&-\nsleep 0.2\n");
    }
    // Answers one due change with kMac from a listing read now.
    evrelayd_station answer()
    {
        evrelayd_dropStations();
        EXPECT_EQ(evrelayd_queueStation(dueChange(kMac)), 0);
        evrelayd_answerDueStations(kNowNs);
        return *evrelayd_headStation();
    }

    std::string dir_;
    ScopedEnv path_{"PATH", getenv("PATH")};
    ScopedEnv listing_{"EVR_BRCTL_OUT", nullptr};
};

TEST_F(Showmacs, AnswersUnderSignals)
{
    struct Row {
        const char *name, *listing;
        uint32_t wired, mine;
    };
    const Row rows[] = {
        {"station on eth0", "port name\tmac addr\t\tis local?\tageing timer\neth0\t00:11:22:33:44:55\tno\t\t  1.00\n",
         1, 0},
        {"own address on wlan0", "wlan0\t00:11:22:33:44:55\tyes\t\t  0.00\n", 0, 1},
        {"other addresses only", "eth0\t00:11:22:33:44:66\tyes\t\t  0.00\nwlan0\t00:11:22:33:44:77\tno\t\t  2.00\n", 0,
         0},
        {"empty listing", "", 0, 0},
    };
    const AlarmStorm storm(10000); // every 10 ms
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        installListing(r.listing);
        uint32_t wired = 2, mine = 2;
        const auto lines = console([&] {
            const evrelayd_station st = answer();
            wired = ostrel_check_interface_is_ethernet(st);
            mine = ostrel_check_MAC_is_mine(st);
        });
        EXPECT_EQ(wired, r.wired);
        EXPECT_EQ(mine, r.mine);
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(noChildLeft()) << "brctl was not waited for";
    }
}

// A forwarding table of 10,000 entries is read whole: the station is last.
TEST_F(Showmacs, LargeTableReadWhole)
{
    installBrctl("i=0\nwhile [ $i -lt 10000 ]; do\n"
                 "  printf 'lan1\\t02:00:00:00:%02x:%02x\\tno\\t\\t 1.00\\n' $((i / 256)) $((i % 256)); i=$((i + 1))\n"
                 "done\nprintf 'eth0\\t00:11:22:33:44:55\\tno\\t\\t 1.00\\n'\n");
    const evrelayd_station st = answer();
    EXPECT_EQ(ostrel_check_interface_is_ethernet(st), 1U);
    EXPECT_TRUE(noChildLeft());
}

// brctl cannot be started (not on PATH, or no descriptor left for its pipe),
// or it fails: one line says so; each test then gives what a pipeline that
// could not start gave, eth0 and foreign, after the line naming the pipeline.
TEST_F(Showmacs, CannotStartOrFails)
{
    struct Row {
        const char *name;
        const char *brctl; // its body, or none on PATH
        bool noDescriptor;
        const char *func, *line;
    };
    const Row rows[] = {
        {"brctl missing", nullptr, false, "evrelayd_startChild", "Error 2: Unable to start [brctl showmacs br-lan]\n"},
        {"no descriptor left", "exit 0\n", true, "ostrel_read_showmacs",
         "Error 24: Unable to start [brctl showmacs br-lan]\n"},
        {"brctl fails", "printf 'eth0\\t00:11:22:33:44:55\\tno\\n'\nexit 1\n", false, "ostrel_read_showmacs",
         "[brctl showmacs br-lan] failed with status 1\n"},
        {"brctl killed", "printf 'eth0\\t00:11:22:33:44:55\\tno\\n'\nkill -9 $$\n", false, "ostrel_read_showmacs",
         "[brctl showmacs br-lan] ended by signal 9\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.brctl != nullptr)
            installBrctl(r.brctl);
        else
            unlink((dir_ + "/brctl").c_str());
        int status = -1;
        const auto lines = console([&] {
            const pid_t pid = fork();
            if (pid == 0) {
                if (r.noDescriptor) {
                    const struct rlimit none {0, 0};
                    setrlimit(RLIMIT_NOFILE, &none);
                }
                const evrelayd_station st = answer();
                const uint32_t wired = ostrel_check_interface_is_ethernet(st);
                const uint32_t mine = ostrel_check_MAC_is_mine(st);
                _exit(static_cast<int>(wired << 1 | mine));
            }
            waitpid(pid, &status, 0);
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << "eth0 and foreign";
        ASSERT_EQ(lines.size(), 3U);
        EXPECT_EQ(lines[0].level, "ERROR");
        EXPECT_EQ(lines[0].func, r.func);
        EXPECT_EQ(lines[0].text, r.line);
        EXPECT_EQ(lines[1].func, "ostrel_check_interface_is_ethernet");
        EXPECT_EQ(lines[1].text, std::string("[ERROR] popen failed with [brctl showmacs br-lan | grep eth0 | grep ") +
                                     kMac + "] \n");
        EXPECT_EQ(lines[2].func, "ostrel_check_MAC_is_mine");
        EXPECT_EQ(lines[2].text, std::string("[ERROR] popen failed with [brctl showmacs br-lan | grep yes | grep ") +
                                     kMac + "] \n");
    }
}

} // namespace
