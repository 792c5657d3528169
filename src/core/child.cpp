#include "core/child.h"

#include "core/core.h"
#include "core/fd.h"
#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Destroys the file actions and attributes however the start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    int actionsError = posix_spawn_file_actions_init(&actions);
    int attrError = posix_spawnattr_init(&attr);

    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
    ~SpawnSetup()
    {
        if (actionsError == 0)
            posix_spawn_file_actions_destroy(&actions);
        if (attrError == 0)
            posix_spawnattr_destroy(&attr);
    }
};

int redirectOutput(posix_spawn_file_actions_t &actions, int output)
{
    if (output == EVR_OUT_INHERIT)
        return 0;
    if (output == EVR_OUT_DISCARD)
        return posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // dup2 leaves the copy open across exec, whatever the original's flags.
    return posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
}

// A group of its own, so that a shell's children go with it at the bound.
int prepare(SpawnSetup &s, int output)
{
    if (s.actionsError != 0 || s.attrError != 0)
        return s.actionsError != 0 ? s.actionsError : s.attrError;
    int rc = redirectOutput(s.actions, output);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP);
    if (rc == 0)
        rc = posix_spawnattr_setpgroup(&s.attr, 0);
    return rc;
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
    SpawnSetup setup;
    int rc = prepare(setup, output);
    // posix_spawnp takes argv without const for historical reasons; it does not write it.
    if (rc == 0)
        rc = posix_spawnp(&pid_, file, &setup.actions, &setup.attr, const_cast<char *const *>(argv), environ);
    if (rc != 0) {
        pid_ = -1;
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
