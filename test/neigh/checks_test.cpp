// The station checks: address parsing, multicast, LAN subnet, and the
// bridge's forwarding listing, filtered as grep would, on the stand-in
// platform: which changes a listing serves, and what a listing that fails says.
#include "checks_support.h"
#include "children.h"

#include "bridge/bridge.h"
#include "neigh/chain.h"
#include "neigh/checks.h"
#include "neigh/queue.h"
#include "owners.h"
#include "standin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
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

void setBridge(const char *ip, const char *mask)
{
    setBridgeTexts(ip, mask);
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

// Only the lowest bit of the first octet decides: 01, 33 and ff are odd and count as multicast,
// while fe and 02 are even and do not, however many of their other bits are set.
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
        // A /32: its one address, and 0.0.0.0; any other is outside.
        {"192.168.1.1", "255.255.255.255", "192.168.1.1", 1, nullptr, nullptr},
        {"192.168.1.1", "255.255.255.255", "0.0.0.0", 1, nullptr, nullptr},
        {"192.168.1.1", "255.255.255.255", "192.168.1.2", 0, "DEBUG",
         "received IP address [%s] is NOT same network with bridge. \n"},
        {"bad", "255.255.255.0", "192.168.1.77", 0, "ERROR", invalid},
        {"", "255.255.255.0", "192.168.1.77", 1, "ERROR", missing},
        {"192.168.1.1", "", "abc", 1, "ERROR", missing},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.bridgeIp) + " / " + r.netmask + " / " + r.ip);
        setBridge(r.bridgeIp, r.netmask);
        // The check answers 0 or 1, so 2 shows up as a mismatch if no answer was stored.
        uint32_t result = 2;
        const auto lines = console([&] { result = ostrel_check_IP_is_LAN_network(r.ip); });
        EXPECT_EQ(result, r.result);
        // Has to be fatal, since lines[0] is read below.
        ASSERT_EQ(lines.size(), r.level ? 1U : 0U);
        if (r.level == nullptr)
            continue;
        // The line names the station's address even where the bridge's own is the bad one, so r.ip
        // fills the %s in both cases. The text about missing settings has no %s and stays as it
        // is.
        std::string text = r.text;
        const size_t at = text.find("%s");
        if (at != std::string::npos)
            text.replace(at, 2, r.ip);
        EXPECT_EQ(lines[0].level, r.level);
        EXPECT_EQ(lines[0].func, "ostrel_check_IP_is_LAN_network");
        EXPECT_EQ(lines[0].text, text);
    }
}

// The real filter, fed by the stand-in's listing in pieces of a given size,
// so that lines and MACs are cut at every place; the queue is left empty.
class Listing : public ::testing::Test, protected FreshNeighbours {
protected:
    void SetUp() override { evrelayd_resetStandin(); }
    static void list(const std::string &text, size_t chunk)
    {
        evrelayd_standin().output = text;
        evrelayd_standin().chunk = chunk;
    }
};

// What "grep WORD | grep MAC" passes of the listing.
bool grepPasses(const std::string &listing, const char *word, const char *mac)
{
    // An array rather than a pointer to a literal, because mkstemp writes the final name over the
    // X's.
    char path[] = "/tmp/evr-listing-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, listing.data(), listing.size()), static_cast<ssize_t>(listing.size()));
    close(fd);
    // Word and MAC go into the shell command unquoted and grep reads them as patterns, so pass
    // only plain text without blanks or special characters.
    const std::string cmd = std::string("grep ") + word + " " + path + " | grep " + mac;
    FILE *out = popen(cmd.c_str(), "r");
    // One character is enough: grep prints at least a line feed for a line that matches, so EOF on
    // the first read means nothing passed.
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
            list(r.listing, chunk);
            ASSERT_EQ(queue.queue(dueChange(mac)), 0);
            evrelayd_answerDueStations(queue, listing, kNowNs);
            serveChildren(outbox, kNowNs, children());
            const evrelayd_station &st = *queue.head();
            EXPECT_EQ(st.listing, kListed);
            EXPECT_EQ(ostrel_check_MAC_is_mine(st), grepPasses(r.listing, "yes", mac) ? 1U : 0U);
            EXPECT_EQ(ostrel_check_interface_is_ethernet(st), grepPasses(r.listing, "eth0", mac) ? 1U : 0U);
            dropPending();
        }
    }
}

// A listing serves every change that is due when it is read, each with its
// own answers, and no change that is due later; one read for them all.
TEST_F(Listing, ServesWhatIsDueWhenRead)
{
    list("eth0\t02:00:00:00:00:01\tno\nwlan0\t02:00:00:00:00:02\tyes\n"
         "eth0\t02:00:00:00:00:03\tno\neth0\t02:00:00:00:00:05\tno\n",
         4096);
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
    v6.ip = addressOf("fe80::3");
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
        st.ip = addressOf(("192.168.1." + std::to_string(10 + i)).c_str());
        ASSERT_EQ(queue.queue(st), 0) << rows[i].name;
    }
    evrelayd_answerDueStations(queue, listing, kNowNs);
            serveChildren(outbox, kNowNs, children());
    EXPECT_EQ(evrelayd_standin().started,
              (std::vector<std::vector<std::string>>{{"brctl", "showmacs", "br-lan"}}));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &r = rows[i];
        const evrelayd_station &st = queue.at(i);
        EXPECT_EQ(st.listing, r.listing) << r.name;
        EXPECT_EQ(st.ownAddress, r.own) << r.name;
        EXPECT_EQ(st.wiredPort, r.wired) << r.name;
    }
}

// A listing that cannot be had: one line says why; each test then gives what
// a pipeline that could not start gave, eth0 and foreign, after the line
// naming the pipeline.
TEST_F(Listing, FailuresSaid)
{
    struct Row {
        const char *name;
        evrelayd_childEnd end;
        const char *func, *line; // the first line, or none
    };
    const Row rows[] = {
        {"brctl missing", {ENOENT, false, 0, 0}, "evrelayd_childNotStarted",
         "Error 2: Unable to start [brctl showmacs br-lan]\n"},
        {"no process left", {EAGAIN, false, 0, 0}, "evrelayd_childNotStarted",
         "Error 11: Unable to start [brctl showmacs br-lan]\n"},
        {"outlives its bound", {0, true, 0, 0}, "evrelayd_childOutlived",
         "[brctl showmacs br-lan] did not end within 10 s, killed\n"},
        {"its output unreadable", {0, false, 0, EIO}, "evrelayd_listingEndedWell",
         "Error 5: Unable to read the listing of [brctl showmacs br-lan]\n"},
        {"fails", {0, false, 1 << 8, 0}, "evrelayd_listingEndedWell", "[brctl showmacs br-lan] failed with status 1\n"},
        {"killed", {0, false, SIGKILL, 0}, "evrelayd_listingEndedWell", "[brctl showmacs br-lan] ended by signal 9\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        evrelayd_resetStandin();
        list(std::string("eth0\t") + kMac + "\tyes\n", 4096);
        evrelayd_standin().end = r.end;
        uint32_t wired = 2, mine = 2;
        const auto lines = console([&] {
            ASSERT_EQ(queue.queue(dueChange(kMac)), 0);
            evrelayd_answerDueStations(queue, listing, kNowNs);
            serveChildren(outbox, kNowNs, children());
            const evrelayd_station &st = *queue.head();
            wired = ostrel_check_interface_is_ethernet(st);
            mine = ostrel_check_MAC_is_mine(st);
        });
        dropPending();
        EXPECT_EQ(wired, 1U);
        EXPECT_EQ(mine, 0U);
        expectFailureLines(lines, r.func, r.line);
    }
}

} // namespace
