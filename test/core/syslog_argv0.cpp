// Started by syslog_test with the argv[0] of a case (or none): keeps its
// name as the daemon's main does, then writes one record before any
// openlog through glibc's syslog and one through our client.
#include "syslog_pair.h"

int main(int /*argc*/, char **argv)
{
    evrelayd_keepProgramName(argv[0]);
    evrSyslogBoth(LOG_DEBUG, "named by argv[0]\n");
    return 0;
}
