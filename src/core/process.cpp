// What the process needs before its first log line: the three standard
// descriptors, and a broken console pipe that does not end the daemon.
#include "core/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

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
