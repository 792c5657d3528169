// One record through glibc's syslog, then the same through our client.
#pragma once

#include "core/log.h"

#include <cstdarg>
#include <syslog.h>

inline void evrSyslogOurs(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
inline void evrSyslogOurs(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    evrelayd_vsyslog(priority, fmt, ap);
    va_end(ap);
}

inline void evrSyslogBoth(int priority, const char *text)
{
    syslog(priority, "%s", text);
    evrSyslogOurs(priority, "%s", text);
}
