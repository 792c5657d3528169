// Our client of /dev/log. The C library's syslog waits when the reader's
// queue is full (a stalled logging daemon), and event handling would wait
// with it; this one never does. A record the queue cannot take is counted
// and dropped. The record text is the C library's: "<PRI>Mmm dd hh:mm:ss
// IDENT: MESSAGE", the facility of openlog unless the priority has one,
// and before openlog the program's name and LOG_USER. The program's name is
// argv[0]'s last component, as the C library derives it, but kept here: not
// every C library offers it (uClibc-ng only with a build option).
#include "core/log.h"
#include "core/platform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Longer records are cut; the daemon's longest is about 1.2 KiB.
constexpr size_t kRecordMax = 2048;
constexpr std::array<const char *, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char *gProgramName = "";
const char *gIdent = nullptr; // null: the program's name
int gFacility = LOG_USER;
unsigned gDropped = 0;
bool gLastSent = false;

// "<PRI>Mmm dd hh:mm:ss IDENT: " in the C locale, local time; its length.
size_t recordHeader(char *buf, size_t len, int priority)
{
    if ((priority & LOG_FACMASK) == 0)
        priority |= gFacility;
    const time_t now = time(nullptr);
    struct tm tmv {};
    const char *ident = gIdent != nullptr ? gIdent : gProgramName;
    int n = 0;
    if (localtime_r(&now, &tmv) != nullptr) {
        const char *month = kMonths[static_cast<unsigned>(tmv.tm_mon) % kMonths.size()];
        n = snprintf(buf, len, "<%d>%s %2d %02d:%02d:%02d %s: ", priority, month, tmv.tm_mday, tmv.tm_hour,
                     tmv.tm_min, tmv.tm_sec, ident);
    } else {
        n = snprintf(buf, len, "<%d>%s: ", priority, ident);
    }
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), len - 1);
}

} // namespace

void evrelayd_keepProgramName(const char *argv0)
{
    if (argv0 == nullptr)
        argv0 = "";
    const char *slash = strrchr(argv0, '/');
    gProgramName = slash != nullptr ? slash + 1 : argv0;
}

void evrelayd_openlog(const char *ident, int facility)
{
    gIdent = ident;
    gFacility = facility;
}

void evrelayd_vsyslog(int priority, const char *fmt, va_list ap)
{
    std::array<char, kRecordMax> rec{};
    const size_t head = recordHeader(rec.data(), rec.size(), priority);
    const int n = vsnprintf(rec.data() + head, rec.size() - head, fmt, ap);
    const size_t body = n < 0 ? 0 : std::min(static_cast<size_t>(n), rec.size() - head - 1);
    gLastSent = evrelayd_sendLogRecord(rec.data(), head + body);
    if (!gLastSent)
        ++gDropped;
}

unsigned evrelayd_syslogTakeDropped()
{
    if (!gLastSent || gDropped == 0)
        return 0;
    const unsigned n = gDropped;
    gDropped = 0;
    return n;
}
