#include "core/log.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

#ifndef EVRELAYD_LOG_TYPE
#define EVRELAYD_LOG_TYPE 1
#endif
#ifndef EVRELAYD_LOG_LEVEL
#define EVRELAYD_LOG_LEVEL 5
#endif

uint16_t unevrelaydLogType = EVRELAYD_LOG_TYPE;
uint16_t unevrelaydLogLevel = EVRELAYD_LOG_LEVEL;

namespace {

// Mask bits, so they combine: a type of 3 writes to both sinks, the default 1 to syslog alone.
constexpr uint16_t kSinkSyslog = 1;
constexpr uint16_t kSinkConsole = 2;
constexpr const char *kReset = "\033[0m";

struct LevelStyle {
    int level;
    const char *colour;
    const char *label;
};

constexpr std::array<LevelStyle, 6> kStyles{{
    {EVR_CRITICAL, "\033[31m", "CRITICAL"},
    {EVR_ERROR, "\033[38;5;214m", "ERROR"},
    {EVR_WARNING, "\033[33m", "WARNING"},
    {EVR_NOTICE, "\033[0m", "NOTICE"},
    {EVR_INFO, "\033[0m", "INFO"},
    {EVR_DEBUG, "\033[0m", "DEBUG"},
}};

// A level without an entry, such as LOG_NOTICE (5), takes the last one, so DEBUG must stay at the
// end.
const LevelStyle &styleOf(int level)
{
    for (const LevelStyle &s : kStyles) {
        if (s.level == level)
            return s;
    }
    return kStyles.back();
}

} // namespace

void evrelayd_timeText(char *buf, unsigned len, long long secs)
{
    buf[0] = '\0';
    // A time that a 32-bit time_t cannot hold would wrap to another date.
    const time_t t = static_cast<time_t>(secs);
    if (static_cast<long long>(t) != secs)
        return;
    struct tm tmv {};
    if (localtime_r(&t, &tmv) == nullptr)
        return;
    // After a 0 return the buffer's contents are unspecified, so it is emptied again.
    if (strftime(buf, len, "%d-%m-%Y %T", &tmv) == 0)
        buf[0] = '\0';
}

// The console sink, the gate's alone.
static void evrelayd_consolePrint(const char *colour, const char *label, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

static void evrelayd_consolePrint(const char *colour, const char *label, const char *fmt, va_list ap)
{
    char prefix[256] = {};
    char timeText[50] = {};
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    evrelayd_timeText(timeText, sizeof(timeText), tv.tv_sec);
    snprintf(prefix, sizeof(prefix), "%s<%s> [%s] ", colour, timeText, label);
    printf("%s", prefix);
    vprintf(fmt, ap);
    printf("%s", kReset);
    fflush(stdout);
}

void evrelayd_logGate(int level, const char *fmt, ...)
{
    if (unevrelaydLogLevel < level)
        return;
    va_list ap;
    if (unevrelaydLogType & kSinkSyslog) {
        va_start(ap, fmt);
        evrelayd_vsyslog(level, fmt, ap);
        va_end(ap);
    }
    if (unevrelaydLogType & kSinkConsole) {
        const LevelStyle &s = styleOf(level);
        va_start(ap, fmt);
        evrelayd_consolePrint(s.colour, s.label, fmt, ap);
        va_end(ap);
    }
    // Once the reader takes records again; this line itself may be dropped
    // and is then counted, so the gate enters itself at most once.
    const unsigned dropped = (unevrelaydLogType & kSinkSyslog) != 0 ? evrelayd_syslogTakeDropped() : 0;
    if (dropped != 0)
        evrelayd_log(EVR_WARNING, AS_LOG, "%u syslog records dropped while the log reader took none\n", dropped);
}
