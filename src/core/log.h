// The log gate: every message of the daemon passes through evrelayd_log.
#pragma once

#include "core/lognames.h"

#include <cstdarg>
#include <cstdint>
#include <syslog.h>

enum evrelayd_level : int {
    EVR_CRITICAL = LOG_CRIT,
    EVR_ERROR = LOG_ERR,
    EVR_WARNING = LOG_WARNING,
    EVR_NOTICE = LOG_NOTICE,
    EVR_INFO = LOG_INFO,
    EVR_DEBUG = LOG_DEBUG,
};

// Sink mask (bit 0 syslog, bit 1 console) and threshold. Set at build time;
// nothing in the daemon writes them (unit tests do).
extern uint16_t unevrelaydLogType;
extern uint16_t unevrelaydLogLevel;

// fmt begins with "evrelayd{%s, %d}:"; the first two arguments are the
// name a reader sees and the source line (evrelayd_log puts all three).
void evrelayd_logGate(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The syslog sink, our own client of /dev/log: the C library's record text,
// but a record is never waited for. Before openlog a record names the
// program: argv[0]'s last component, kept at start (empty until then, and
// for a null argv[0]). Both texts must stay valid.
void evrelayd_keepProgramName(const char *argv0);
void evrelayd_openlog(const char *ident, int facility);
void evrelayd_vsyslog(int priority, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// How many records were dropped since the last call, once a record has been
// taken again (the last one sent); 0 while the reader still takes none.
unsigned evrelayd_syslogTakeDropped();

// Local time of secs as "dd-mm-YYYY HH:MM:SS"; empty when it has none.
void evrelayd_timeText(char *buf, unsigned len, long long secs);

// Whether a message of this level is written: texts made only for a line
// are made after asking.
inline bool evrelayd_logs(int level)
{
    return unevrelaydLogLevel >= level;
}

// One line under the name a reader sees: fmt is the message's own literal;
// the prefix "evrelayd{%s, %d}:" is put before it, and name's text and the
// source line are its two values.
#define evrelayd_log(level, name, fmt, ...)                                                                         \
    evrelayd_logGate((level), "evrelayd{%s, %d}:" fmt, evrelayd_readerName(name).text(), __LINE__, ##__VA_ARGS__)
