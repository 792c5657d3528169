// The log gate and the console printer, on the stand-in platform: each
// record the syslog client hands to the log reader is written as a marker to
// standard output, so one capture of standard output shows both sinks and
// their order.
#include "core/log.h"
#include "standin.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <set>
#include <string>

namespace {

// Everything written to standard output while fn runs.
template <typename Fn> std::string captureStdout(Fn fn)
{
    ConsoleCapture capture;
    fn();
    return capture.text();
}

struct Settings {
    uint16_t type, level;
};

// "{syslog PRIORITY:MESSAGE}" of a record "<PRI>Mmm dd hh:mm:ss IDENT: MESSAGE".
void printRecord(const char *record, size_t len)
{
    const std::string r(record, len);
    const size_t head = r.find('>') + 1;
    const size_t message = r.find(": ", head + 16) + 2;
    printf("{syslog %d:%s}", std::stoi(r.substr(1)) & 7, r.substr(message).c_str());
}

class LogGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        evrelayd_resetStandin();
        evrelayd_standin().onRecord = printRecord;
    }
    void TearDown() override
    {
        unevrelaydLogType = 1;
        unevrelaydLogLevel = 5;
    }
};

const std::string kTime = R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)";

// The console line of one message, as a pattern.
std::string consolePattern(const std::string &colour, const std::string &label, const std::string &text)
{
    return std::regex_replace(colour, std::regex(R"([\[\]])"), R"(\$&)") + "<" + kTime + "> \\[" + label + "\\] " +
           text + "\\x1b\\[0m";
}

TEST_F(LogGate, MaskThresholdAndLevel)
{
    struct Level {
        int level;
        const char *colour, *label;
    };
    const Level levels[] = {
        {EVR_CRITICAL, "\033[31m", "CRITICAL"},
        {EVR_ERROR, "\033[38;5;214m", "ERROR"},
        {EVR_WARNING, "\033[33m", "WARNING"},
        {EVR_NOTICE, "\033[0m", "NOTICE"},
        {EVR_INFO, "\033[0m", "INFO"},
        {EVR_DEBUG, "\033[0m", "DEBUG"},
    };
    for (uint16_t mask : {0, 1, 2, 3, 4}) {
        for (uint16_t threshold : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
            for (const Level &l : levels) {
                SCOPED_TRACE(testing::Message() << "mask " << mask << " threshold " << threshold << " level "
                                                << l.label);
                unevrelaydLogType = mask;
                unevrelaydLogLevel = threshold;
                const std::string got = captureStdout([&] {
                    evrelayd_logGate(l.level, "evrelayd{%s, %d}:value %d [%s]\n", "fn", 7, 42, "x");
                });
                const bool passes = threshold >= l.level;
                std::string want;
                if (passes && (mask & 1))
                    want += "\\{syslog " + std::to_string(l.level) + ":evrelayd\\{fn, 7\\}:value 42 \\[x\\]\n\\}";
                if (passes && (mask & 2))
                    want += consolePattern(l.colour, l.label, "evrelayd\\{fn, 7\\}:value 42 \\[x\\]\n");
                EXPECT_TRUE(std::regex_match(got, std::regex(want))) << "got: " << got;
            }
        }
    }
}

// A count of records dropped in an earlier case, taken away: one record
// goes through, unseen.
void forgetDrops()
{
    evrelayd_standin().onRecord = nullptr;
    unevrelaydLogType = 1;
    unevrelaydLogLevel = 7;
    evrelayd_logGate(EVR_ERROR, "evrelayd{%s, %d}:x\n", "f", 1);
    evrelayd_standin().onRecord = printRecord;
}

// Records the reader could not take are counted by the sink; the gate says
// how many after the first record that goes through again, on both sinks.
TEST_F(LogGate, DroppedRecordsAreReportedOnceTheReaderTakesThemAgain)
{
    const std::string rec = "evrelayd\\{f, 1\\}:x\n";
    const auto drop = [](int n) {
        return "evrelayd\\{evrelayd_log, \\d+\\}:" + std::to_string(n) +
               " syslog records dropped while the log reader took none\n";
    };
    const std::string sysRec = "\\{syslog 3:" + rec + "\\}";
    const std::string conRec = consolePattern("\033[38;5;214m", "ERROR", rec);
    const auto sysDrop = [&](int n) { return "\\{syslog 4:" + drop(n) + "\\}"; };
    const auto conDrop = [&](int n) { return consolePattern("\033[33m", "WARNING", drop(n)); };
    struct Case {
        uint16_t mask, threshold;
        int refused, logged;
        std::string want;
    };
    const Case cases[] = {
        {1, 5, 0, 3, sysRec + sysRec + sysRec}, // nothing refused: no drop line
        {1, 5, 2, 3, sysRec + sysDrop(2)},      // two refused, the third taken, then the line
        {1, 5, 3, 3, ""},                       // the reader never came back: no line yet
        {1, 5, 3, 4, sysRec + sysDrop(3)},      // ... until a record is taken
        {3, 5, 1, 2, conRec + sysRec + conRec + sysDrop(1) + conDrop(1)}, // both sinks
        {1, 3, 2, 3, sysRec},                   // below WARNING the line is not written
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " refused " << c.refused << " logged " << c.logged);
        forgetDrops();
        unevrelaydLogType = c.mask;
        unevrelaydLogLevel = c.threshold;
        evrelayd_standin().refuseRecords = c.refused;
        const std::string got = captureStdout([&] {
            for (int i = 0; i < c.logged; ++i)
                evrelayd_logGate(EVR_ERROR, "evrelayd{%s, %d}:x\n", "f", 1);
        });
        EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << "got: " << got;
    }
}

// The prefix, the name a reader sees and the line of the call, then the
// message with its own values; the name may also come from a variable.
TEST_F(LogGate, CallSiteWritesPrefixNameAndLine)
{
    unevrelaydLogType = 1;
    unevrelaydLogLevel = 7;
    struct Case {
        evrelayd_logName as;
        const char *seen;
    };
    const Case cases[] = {
        {AS_MAIN, "main"},
        {AS_LOG, "evrelayd_log"},
        {AS_EXTRACT_OBJ, "evrelayd_extractObj"},
        {AS_REFUSED_DELIVERY, "evrelayd_refusedDelivery"},
        {AS_FORGET_OLDEST, "forgetOldest"},
        {AS_CHECK_IP_IS_LAN_NETWORK, "ostrel_check_IP_is_LAN_network"},
        {AS_WRITE_STATE, "evrelayd_writeState"}, // the last row
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seen);
        int line = 0;
        const std::string got = captureStdout([&] {
            line = __LINE__ + 1;
            evrelayd_log(EVR_DEBUG, c.as, "value %d [%s]\n", 42, "x");
        });
        EXPECT_EQ(got, "{syslog 7:evrelayd{" + std::string(c.seen) + ", " + std::to_string(line) + "}:value 42 [x]\n}");
    }
}

// Two names with one text would make two places read as one.
TEST(LogNames, NoTextTwice)
{
    std::set<std::string> seen;
    for (const evrelayd_logNameRow &row : kLogNames) {
        SCOPED_TRACE(row.text);
        EXPECT_STRNE(row.text, "");
        EXPECT_TRUE(seen.insert(row.text).second);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(AS_NAME_COUNT));
}

TEST_F(LogGate, LineWithoutLineFeedEndsInReset)
{
    unevrelaydLogType = 2;
    unevrelaydLogLevel = 7;
    const std::string got = captureStdout([] {
        evrelayd_logGate(EVR_ERROR, "evrelayd{%s, %d}:Error in sigaction", "main", 3);
        evrelayd_logGate(EVR_DEBUG, "evrelayd{%s, %d}:next\n", "main", 4);
    });
    const std::string want = consolePattern("\033[38;5;214m", "ERROR", "evrelayd\\{main, 3\\}:Error in sigaction") +
                             consolePattern("\033[0m", "DEBUG", "evrelayd\\{main, 4\\}:next\n");
    EXPECT_TRUE(std::regex_match(got, std::regex(want))) << got;
    EXPECT_EQ(got.find('\n'), got.rfind('\n')) << "only the second line has a line feed";
}

// Values that look like conversions are written as they are, after the
// console's own prefix.
TEST_F(LogGate, ValuesAreTextNotFormat)
{
    unevrelaydLogType = 2;
    const std::string got =
        captureStdout([] { evrelayd_logGate(EVR_ERROR, "evrelayd{%s, %d}:x [%s]", "%s%n", 1, "%d"); });
    EXPECT_TRUE(std::regex_match(got, std::regex(consolePattern("\033[38;5;214m", "ERROR",
                                                                "evrelayd\\{%s%n, 1\\}:x \\[%d\\]"))))
        << got;
}

TEST(TimeText, LocalTimeDayFirst)
{
    ScopedEnv tz("TZ", "UTC");
    char buf[50];
    struct Case {
        long long secs;
        const char *want;
    };
    const Case cases[] = {
        {1709629623, "05-03-2024 09:07:03"}, // 5 March 2024, 09:07:03
        {0, "01-01-1970 00:00:00"},
        {2147483647, "19-01-2038 03:14:07"}, // the last second of a 32-bit time_t
    };
    for (const Case &c : cases) {
        evrelayd_timeText(buf, sizeof(buf), c.secs);
        EXPECT_STREQ(buf, c.want);
    }
    tz.set("CET-1");
    evrelayd_timeText(buf, sizeof(buf), 1709629623);
    EXPECT_STREQ(buf, "05-03-2024 10:07:03");
}

// A time that this platform's time_t cannot hold gives an empty text, never
// the wrapped date; with a 64-bit time_t every one of these has its date.
TEST(TimeText, EmptyBeyondTimeT)
{
    const ScopedEnv tz("TZ", "UTC");
    struct Case {
        long long secs;
        const char *date;
    };
    const Case cases[] = {
        {2147483648LL, "19-01-2038 03:14:08"},
        {4102444799LL, "31-12-2099 23:59:59"},
        {4294967296LL + 1709629623LL, "11-04-2160 15:35:19"}, // wraps to 5 March 2024 in 32 bits
        {-2147483648LL, "13-12-1901 20:45:52"},
        {-2147483649LL, "13-12-1901 20:45:51"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.secs);
        const bool fits = c.secs >= std::numeric_limits<time_t>::min() && c.secs <= std::numeric_limits<time_t>::max();
        char buf[50] = "stale";
        evrelayd_timeText(buf, sizeof(buf), c.secs);
        EXPECT_STREQ(buf, fits ? c.date : "");
    }
}

TEST(TimeText, EmptyWhenLocalTimeFails)
{
    char buf[50] = "stale";
    // Beyond the years that struct tm can hold: localtime has no result.
    evrelayd_timeText(buf, sizeof(buf), 0x7fffffffffffffffLL);
    EXPECT_STREQ(buf, "");
}

} // namespace
