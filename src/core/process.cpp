// What the process needs before its first log line: the three standard
// descriptors, and a broken console pipe that does not end the daemon; and
// what a launcher may leave it: no PATH, and a working folder.
#include "core/process.h"

#include "core/log.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *kFixedPath = "/usr/sbin:/usr/bin:/sbin:/bin";

void ignorePipeSignal(int /*sig*/) {}

} // namespace

// Started with one of them closed, the next descriptor we open (the syslog
// socket) would take its number, and console lines would go there.
void evrelayd_openStdDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number, so this one: those below are open.
        (void)open("/dev/null", O_RDWR);
    }
}

// A handler that does nothing rather than SIG_IGN: exec resets a handler,
// so children still start with SIGPIPE at its default.
void evrelayd_quietSigpipe()
{
    struct sigaction sa {};
    sa.sa_handler = ignorePipeSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGPIPE, &sa, nullptr);
}

// Without PATH the C library searches its own default, and uClibc-ng's
// begins with an empty entry, the working folder. A PATH that is set,
// empty too, stays the launcher's.
void evrelayd_settleSearchPathAndFolder()
{
    if (setenv("PATH", kFixedPath, 0) != 0)
        evrelayd_log(EVR_ERROR, AS_MAIN, "Error %d: Unable to set PATH for the children\n", errno);
    if (chdir("/") != 0)
        evrelayd_log(EVR_ERROR, AS_MAIN, "Error %d: Unable to work from /\n", errno);
}
