// What the tests of the station checks share: a change that is due, and the
// lines a call writes.
#pragma once

#include "core/core.h"
#include "core/log.h"
#include "neigh/station.h"
#include "station_texts.h"
#include "support.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <vector>

constexpr const char *kMac = "00:11:22:33:44:55";
// The time a listing is read at.
constexpr int64_t kNowNs = 100 * kNsPerSecond;

struct ConsoleLine {
    std::string level, func, text;
};

// Runs fn with every message on the console and returns the lines printed.
inline std::vector<ConsoleLine> console(const std::function<void()> &fn)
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

// A change due long ago, whose own-address test needs the listing.
inline evrelayd_station dueChange(const char *mac, int64_t arrivedNs = 1)
{
    evrelayd_station st{};
    setTexts(st, mac, "192.168.1.10");
    snprintf(st.ifname, sizeof(st.ifname), "br-lan");
    st.type = RTM_NEWNEIGH;
    st.family = AF_INET;
    st.arrivedNs = arrivedNs;
    return st;
}

// The lines of a listing that could not be had: its own ERROR line, then
// the line naming the pipeline at each of the change's two tests.
inline void expectFailureLines(const std::vector<ConsoleLine> &lines, const char *func, const char *text)
{
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].func, func);
    EXPECT_EQ(lines[0].text, text);
    const ConsoleLine &wired = lines[1];
    const ConsoleLine &mine = lines[2];
    EXPECT_EQ(wired.func, "ostrel_check_interface_is_ethernet");
    EXPECT_EQ(wired.text, std::string("[ERROR] popen failed with [brctl showmacs br-lan | grep eth0 | grep ") + kMac +
                              "] \n");
    EXPECT_EQ(mine.func, "ostrel_check_MAC_is_mine");
    EXPECT_EQ(mine.text, std::string("[ERROR] popen failed with [brctl showmacs br-lan | grep yes | grep ") + kMac +
                             "] \n");
}
