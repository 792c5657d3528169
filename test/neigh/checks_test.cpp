// The station checks: address parsing, multicast, LAN subnet, and the two
// forwarding-table pipelines run against a stand-in brctl.
#include "bridge/bridge.h"
#include "core/log.h"
#include "neigh/neigh.h"
#include "support.h"

#include <arpa/inet.h>
#include <chrono>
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

void writeScript(const std::string &path, const char *body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// A stand-in brctl that prints EVR_BRCTL_OUT after a pause (so that reads
// get interrupted), and a grep that prints one empty line whatever it reads.
class Pipelines : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/evr-brctl-XXXXXX";
        dir_ = mkdtemp(tmpl);
        mkdir((dir_ + "/grep").c_str(), 0755);
        // It also lingers after closing its output, so that the wait for the
        // pipeline's end is interrupted too.
        writeScript(dir_ + "/brctl", "[ \"$*\" = \"showmacs br-lan\" ] || exit 1\nsleep 0.2\n"
                                     "printf '%b' \"$EVR_BRCTL_OUT\"\nexec >&-\nsleep 0.2\n");
        writeScript(dir_ + "/grep/grep", "cat >/dev/null\necho\n");
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    void usePath(bool fakeGrep)
    {
        const std::string first = fakeGrep ? dir_ + "/grep:" + dir_ : dir_;
        path_.set((first + ":" + path_.old()).c_str());
    }
    std::string dir_;
    ScopedEnv path_{"PATH", getenv("PATH")};
    ScopedEnv listing_{"EVR_BRCTL_OUT", nullptr};
};

TEST_F(Pipelines, AnswerFromListingUnderSignals)
{
    struct Row {
        const char *name, *listing;
        bool fakeGrep;
        uint32_t wired, mine;
    };
    const Row rows[] = {
        {"station on eth0", "port name\tmac addr\t\tis local?\tageing timer\neth0\t00:11:22:33:44:55\tno\t\t  1.00\n",
         false, 1, 0},
        {"own address on wlan0", "wlan0\t00:11:22:33:44:55\tyes\t\t  0.00\n", false, 0, 1},
        {"other addresses only", "eth0\t00:11:22:33:44:66\tyes\t\t  0.00\nwlan0\t00:11:22:33:44:77\tno\t\t  2.00\n", false,
         0, 0},
        {"empty listing", "", false, 0, 0},
        {"blank first line", "", true, 1, 1},
    };
    const AlarmStorm storm(10000); // every 10 ms
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        usePath(r.fakeGrep);
        listing_.set(r.listing);
        uint32_t wired = 2, mine = 2;
        std::chrono::duration<double> mineTook{};
        const auto lines = console([&] {
            wired = ostrel_check_interface_is_ethernet(kMac);
            const auto start = std::chrono::steady_clock::now();
            mine = ostrel_check_MAC_is_mine(kMac);
            mineTook = std::chrono::steady_clock::now() - start;
        });
        EXPECT_EQ(wired, r.wired);
        EXPECT_EQ(mine, r.mine);
        EXPECT_GE(mineTook.count(), 1.0);
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(noChildLeft()) << "a pipeline was not waited for";
    }
}

// With no descriptor left the interpreter cannot be started: the wired test
// then says eth0, the own-address test says foreign.
TEST_F(Pipelines, InterpreterCannotStart)
{
    struct Row {
        const char *func, *filter;
        uint32_t (*check)(const char *);
        uint32_t result;
    };
    const Row rows[] = {
        {"ostrel_check_interface_is_ethernet", "eth0", ostrel_check_interface_is_ethernet, 1},
        {"ostrel_check_MAC_is_mine", "yes", ostrel_check_MAC_is_mine, 0},
    };
    usePath(false);
    listing_.set("eth0\t00:11:22:33:44:55\tyes\n");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.func);
        int status = -1;
        const auto lines = console([&] {
            const pid_t pid = fork();
            if (pid == 0) {
                const struct rlimit none {0, 0};
                setrlimit(RLIMIT_NOFILE, &none);
                _exit(static_cast<int>(r.check(kMac)));
            }
            waitpid(pid, &status, 0);
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(static_cast<uint32_t>(WEXITSTATUS(status)), r.result);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, "ERROR");
        EXPECT_EQ(lines[0].func, r.func);
        EXPECT_EQ(lines[0].text, std::string("[ERROR] popen failed with [brctl showmacs br-lan | grep ") + r.filter +
                                     " | grep " + kMac + "] \n");
    }
}

} // namespace
