// The system's side of the platform, its children: vfork and exec, a look
// for their ends that never waits, and the pipe of a child's output.
#include "core/platform.h"

#include "core/core.h"
#include "core/fd.h"
#include "core/gateway.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In the child: a group of its own, so that a shell's children go with it at
// the bound; standard output to /dev/null, to the daemon's, or (outFd >= 0)
// to that descriptor, whose copy dup2 leaves open across exec (the one
// opened here closes there, as the daemon's own do); the signal mask it is
// given; then the program. What fails is written to report as errno.
// A handler of the daemon's must never run in the child, which until exec
// runs in the daemon's memory: the caught signals go back to their default,
// as exec would set them anyway; so do those a launcher left ignored.
void dropHandlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) {
            sa.sa_handler = SIG_DFL;
            sa.sa_flags = 0;
            (void)sigaction(sig, &sa, nullptr);
        }
    }
}

[[noreturn]] void becomeChild(const char *file, const char *const *argv, evrelayd_childOutput output, int outFd,
                              const sigset_t &mask, int report)
{
    dropHandlers();
    (void)setpgid(0, 0);
    int out = outFd;
    if (out < 0 && output == EVR_OUT_DISCARD)
        out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool kept = out < 0 && output == EVR_OUT_INHERIT;
    if (kept || (out >= 0 && dup2(out, STDOUT_FILENO) >= 0)) {
        (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
        // execvp takes argv without const for historical reasons; it does not write it.
        (void)execvp(file, const_cast<char *const *>(argv));
    }
    const int error = errno;
    (void)!write(report, &error, sizeof(error));
    _exit(127);
}

// The ends of the pipe that SIGCHLD's handler writes to, kept for the life
// of the process: the loop's wait selects it, so no end is missed between a
// look and the wait, and no handler does more than write. Plain descriptors:
// an owner's destructor would only be registered for an exit that never
// comes.
int gEnds[2] EVR_IN_DATA = {-1, -1};

void onChildEnd(int /*sig*/)
{
    const int saved = errno;
    const char byte = 1;
    (void)!write(gEnds[1], &byte, 1);
    errno = saved;
}

// The children running now, for a stop that takes them with it: written
// with every signal blocked, read by the stop's handler.
volatile sig_atomic_t gRunning[kChildrenAtOnce];

void noteRunning(pid_t pid)
{
    for (volatile sig_atomic_t &slot : gRunning) {
        if (slot == 0) {
            slot = pid;
            return;
        }
    }
}

void noteEnded(pid_t pid)
{
    for (volatile sig_atomic_t &slot : gRunning) {
        if (slot == pid)
            slot = 0;
    }
}

// Held back but in the waits: their handler then never finds the memory of
// stations, the TC changes or the deliveries half changed, and may write
// what they hold.
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The handler of a stop runs with the other stop held back.
void handleStop(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_mask = stopSignals();
    (void)sigaction(sig, &sa, nullptr);
}

void unblock(int sig)
{
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

// The mask of every wait, once the signals are taken.
sigset_t gWaitMask EVR_IN_DATA;
bool gWaitMaskSet EVR_IN_DATA = false;
// Called by a stop once its children are reaped.
void (*gAtStop)() EVR_IN_DATA = nullptr;

// SIGTERM or SIGINT: each child's group gets SIGTERM, and SIGKILL if its
// child is still there a second later; once they are reaped the stop's
// function runs, and the daemon ends as the signal's default would end it.
// Only calls that are safe in a handler.
void stopWithChildren(int sig)
{
    for (const pid_t pid : gRunning) {
        if (pid > 0)
            (void)kill(-pid, SIGTERM);
    }
    const struct timespec tick {0, 10L * 1000 * 1000};
    // A child reaped is kept as its negative: its group may live on.
    for (int i = 0; i < 100; ++i) {
        bool left = false;
        for (volatile sig_atomic_t &slot : gRunning) {
            const pid_t pid = slot;
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
                slot = -pid;
            left = left || slot > 0;
        }
        if (!left)
            break;
        (void)nanosleep(&tick, nullptr);
    }
    for (volatile sig_atomic_t &slot : gRunning) {
        const pid_t pid = slot;
        if (pid == 0)
            continue;
        // The group too, for what the child left behind.
        (void)kill(pid > 0 ? -pid : pid, SIGKILL);
        if (pid > 0) {
            (void)kill(pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
        }
        slot = 0;
    }
    if (gAtStop != nullptr)
        gAtStop();
    handleStop(sig, SIG_DFL);
    unblock(sig);
    (void)raise(sig);
    _exit(128 + sig);
}

void drainEnds()
{
    char bytes[64];
    while (gEnds[0] >= 0 && read(gEnds[0], bytes, sizeof(bytes)) > 0) {
    }
}

// SIGCHLD to its handler, at start whatever the daemon inherited: ignored,
// it would have the kernel reap the children before their status is read.
// The handler writes to the pipe once there is one.
bool handleChildEnds()
{
    struct sigaction sa {};
    sa.sa_handler = onChildEnd;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGCHLD, &sa, nullptr) == 0;
}

// Set up at the first child. Without it the loop looks at its children
// every 10 ms.
void watchChildEnds()
{
    if (gEnds[0] >= 0 || pipe2(gEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    if (!handleChildEnds()) {
        (void)close(gEnds[0]);
        (void)close(gEnds[1]);
        gEnds[0] = gEnds[1] = -1;
    }
}

// vfork and exec rather than posix_spawn: every C library, and an emulator,
// then tells a program that could not be started (a C library may start the
// child and have it end with 127). vfork rather than fork: a fork copies the
// page tables of the daemon, which grow with the stations it knows, at every
// notification. The child makes only system calls before exec. Its end of
// the report pipe closes at exec; the errno of a failure comes through it.
// No signal is handled between vfork and exec.
pid_t start(const char *file, const char *const *argv, evrelayd_childOutput output, int outFd, evrelayd_childEnd &end)
{
    watchChildEnds();
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        end.startError = errno;
        return -1;
    }
    evrelayd_fd readEnd(report[0]);
    evrelayd_fd writeEnd(report[1]);
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    (void)sigprocmask(SIG_SETMASK, &all, &mask);
    // Not the daemon's: a child starts with no signal held back.
    sigset_t clean;
    sigemptyset(&clean);
    const int reportFd = writeEnd.get();
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork): the daemon waits while the child runs until exec.
    const pid_t pid = vfork();
    if (pid == 0) {
        // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): system calls only, then exec or _exit, as in posix_spawn.
        becomeChild(file, argv, output, outFd, clean, reportFd);
    }
    end.startError = pid < 0 ? errno : 0;
    if (pid > 0)
        noteRunning(pid);
    (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
    writeEnd.reset();
    if (pid < 0)
        return -1;
    int error = 0;
    ssize_t n = 0;
    do {
        n = read(readEnd.get(), &error, sizeof(error));
    } while (n < 0 && errno == EINTR);
    if (n != sizeof(error))
        return pid;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    noteEnded(pid);
    end.startError = error;
    return -1;
}

// Whether pid has ended, reaped then; a pid that is no child of ours any
// more counts as ended.
bool ended(pid_t pid, evrelayd_childEnd &end)
{
    pid_t rc = -1;
    do {
        rc = waitpid(pid, &end.status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0)
        noteEnded(pid);
    return rc != 0;
}

void killGroup(pid_t pid, evrelayd_childEnd &end)
{
    (void)kill(-pid, SIGKILL);
    (void)kill(pid, SIGKILL);
    while (waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
    noteEnded(pid);
    end.outlived = true;
}

} // namespace

void evrelayd_takeSignals()
{
    (void)handleChildEnds();
    handleStop(SIGTERM, stopWithChildren);
    handleStop(SIGINT, stopWithChildren);
    handleStop(SIGQUIT, SIG_DFL);
    for (const int sig : {SIGCHLD, SIGQUIT, static_cast<int>(SIGRTMIN)})
        unblock(sig);
    evrelayd_holdStops(true);
    (void)sigprocmask(SIG_BLOCK, nullptr, &gWaitMask);
    sigdelset(&gWaitMask, SIGTERM);
    sigdelset(&gWaitMask, SIGINT);
    gWaitMaskSet = true;
}

void evrelayd_atStop(void (*fn)())
{
    gAtStop = fn;
}

const sigset_t *evrelayd_waitMask()
{
    return gWaitMaskSet ? &gWaitMask : nullptr;
}

void evrelayd_holdStops(bool hold)
{
    const sigset_t stops = stopSignals();
    (void)sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &stops, nullptr);
}

int evrelayd_startChild(const char *file, const char *const *argv, evrelayd_childOutput output,
                        evrelayd_childEnd &end)
{
    end = evrelayd_childEnd{};
    return start(file, argv, output, -1, end);
}

bool evrelayd_childEnded(int pid, evrelayd_childEnd &end)
{
    return ended(pid, end);
}

void evrelayd_killChild(int pid, evrelayd_childEnd &end)
{
    killGroup(pid, end);
}

int evrelayd_childEndsFd()
{
    return gEnds[0];
}

void evrelayd_drainChildEnds()
{
    drainEnds();
}

int evrelayd_startChildReading(const char *file, const char *const *argv, evrelayd_childEnd &end, int &outFd)
{
    end = evrelayd_childEnd{};
    outFd = -1;
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        end.startError = errno;
        return -1;
    }
    evrelayd_fd readEnd(ends[0]);
    evrelayd_fd writeEnd(ends[1]);
    // Ours never blocks: the loop reads what has come; the child's does.
    (void)fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    const pid_t pid = start(file, argv, EVR_OUT_INHERIT, writeEnd.get(), end);
    if (pid > 0)
        outFd = readEnd.release();
    return pid;
}

long evrelayd_readChildOutput(int fd, char *buf, size_t len)
{
    return read(fd, buf, len);
}
