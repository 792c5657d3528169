#include "core/child.h"

#include "core/core.h"
#include "core/fd.h"
#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In the child: a group of its own, so that a shell's children go with it at
// the bound; standard output to /dev/null, to the daemon's, or to that
// descriptor, whose copy dup2 leaves open across exec; the signal mask it
// had; then the program. What fails is written to report as errno.
[[noreturn]] void becomeChild(const char *file, const char *const *argv, int output, const sigset_t &mask,
                              int report)
{
    (void)setpgid(0, 0);
    int out = output >= 0 ? output : -1;
    if (output == EVR_OUT_DISCARD)
        out = open("/dev/null", O_WRONLY);
    if (output == EVR_OUT_INHERIT || (out >= 0 && dup2(out, STDOUT_FILENO) >= 0)) {
        (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
        // execvp takes argv without const for historical reasons; it does not write it.
        (void)execvp(file, const_cast<char *const *>(argv));
    }
    const int error = errno;
    (void)!write(report, &error, sizeof(error));
    _exit(127);
}

// fork and exec rather than posix_spawn: every C library, and an emulator,
// then tells a program that could not be started (a C library may start the
// child and have it end with 127). The child's end of the report pipe closes
// at exec; the errno of a failure comes through it. No signal is handled
// between fork and exec. The pid, or -1 with the errno in error.
pid_t start(const char *file, const char *const *argv, int output, int &error)
{
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    evrelayd_fd readEnd(report[0]);
    evrelayd_fd writeEnd(report[1]);
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    (void)sigprocmask(SIG_SETMASK, &all, &mask);
    const pid_t pid = fork();
    if (pid == 0)
        becomeChild(file, argv, output, mask, writeEnd.get());
    error = pid < 0 ? errno : 0;
    (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
    writeEnd.reset();
    if (pid < 0)
        return -1;
    ssize_t n = 0;
    do {
        n = read(readEnd.get(), &error, sizeof(error));
    } while (n < 0 && errno == EINTR);
    if (n != sizeof(error)) {
        error = 0;
        return pid;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

// The ends of the pipe that SIGCHLD writes to, kept for the life of the process.
evrelayd_fd gEndsRead;
evrelayd_fd gEndsWrite;

void onChildEnd(int /*sig*/)
{
    const int saved = errno;
    const char byte = 1;
    (void)!write(gEndsWrite.get(), &byte, 1);
    errno = saved;
}

// Set up at the first child. Without it the wait looks every 10 ms.
void watchChildEnds()
{
    if (gEndsRead.valid())
        return;
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    gEndsRead.reset(ends[0]);
    gEndsWrite.reset(ends[1]);
    struct sigaction sa {};
    sa.sa_handler = onChildEnd;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        gEndsRead.reset();
}

// Until a child ends, a signal comes or ms pass.
void awaitChildEnd(int ms)
{
    struct pollfd pfd {};
    pfd.fd = gEndsRead.get();
    pfd.events = POLLIN;
    const bool watched = gEndsRead.valid();
    (void)poll(watched ? &pfd : nullptr, watched ? 1 : 0, watched ? ms : std::min(ms, 10));
    char bytes[64];
    while (watched && read(gEndsRead.get(), bytes, sizeof(bytes)) > 0) {
    }
}

int toMs(int64_t ns)
{
    return static_cast<int>((ns + 999999) / 1000000);
}

} // namespace

evrelayd_child::evrelayd_child(const char *what, const char *file, const char *const *argv, int output,
                               int64_t boundNs)
    : what_(what), boundNs_(boundNs), deadlineNs_(evrelayd_monotonicNs() + boundNs)
{
    watchChildEnds();
    int rc = 0;
    pid_ = start(file, argv, output, rc);
    if (pid_ < 0) {
        evrelayd_logAs(EVR_ERROR, "evrelayd_startChild", "evrelayd{%s, %d}:Error %d: Unable to start [%s]\n", rc,
                       what_);
    }
}

evrelayd_child::~evrelayd_child()
{
    if (pid_ > 0)
        (void)wait();
}

int64_t evrelayd_child::leftNs() const
{
    return deadlineNs_ - evrelayd_monotonicNs();
}

bool evrelayd_child::waitReadable(int fd) const
{
    struct pollfd pfd {};
    pfd.fd = fd;
    pfd.events = POLLIN;
    for (;;) {
        const int64_t left = leftNs();
        if (left <= 0)
            return false;
        // A signal cuts the poll short; the deadline stays where it was.
        const int rc = poll(&pfd, 1, toMs(left));
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return true;
    }
}

int evrelayd_child::wait()
{
    if (pid_ <= 0)
        return -1;
    for (;;) {
        int status = 0;
        const pid_t rc = waitpid(pid_, &status, WNOHANG);
        if (rc == pid_ || (rc < 0 && errno != EINTR)) {
            pid_ = -1;
            return rc < 0 ? -1 : status;
        }
        const int64_t left = leftNs();
        if (left <= 0) {
            killAtBound();
            return -1;
        }
        // An end, another signal or the time limit: look again.
        awaitChildEnd(toMs(left));
    }
}

void evrelayd_child::killAtBound()
{
    (void)kill(-pid_, SIGKILL);
    (void)kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    evrelayd_logAs(EVR_ERROR, "evrelayd_waitChild", "evrelayd{%s, %d}:[%s] did not end within %d s, killed\n", what_,
                   static_cast<int>(boundNs_ / kNsPerSecond));
}
