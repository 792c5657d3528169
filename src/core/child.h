// Child processes: started directly (never through a command interpreter
// unless the caller names one), each in a process group of its own, and
// always reaped within a bound.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Where a child's standard output goes.
enum evrelayd_childOutput : int {
    EVR_OUT_INHERIT = -1, // the daemon's own
    EVR_OUT_DISCARD = -2, // /dev/null
    // Any other value: that descriptor, which may be close-on-exec.
};

// One child, from its start to its reaping. Its end is waited for against a
// deadline: SIGCHLD's handler only writes a byte to a pipe that the wait
// polls, so no end is missed and no signal changes the bound.
class evrelayd_child {
public:
    // Starts file (looked up on PATH unless it holds a slash) with argv, the
    // daemon's environment and the given standard output; it may run for
    // boundNs. what names it in the ERROR lines: one when it cannot be
    // started (with errno), one when it is killed at its bound.
    evrelayd_child(const char *what, const char *file, const char *const *argv, int output, int64_t boundNs);
    evrelayd_child(const evrelayd_child &) = delete;
    evrelayd_child &operator=(const evrelayd_child &) = delete;
    // Reaps the child if wait() has not.
    ~evrelayd_child();

    bool started() const { return pid_ > 0; }
    // Waits until fd is readable (or at its end); false once the bound has passed.
    bool waitReadable(int fd) const;
    // Waits for the child's end; at the bound it and its process group get
    // SIGKILL and are reaped. Returns the wait status, or -1 when it was
    // killed at the bound or not started.
    int wait();

private:
    int64_t leftNs() const;
    void killAtBound();

    const char *what_;
    int64_t boundNs_;
    int64_t deadlineNs_;
    pid_t pid_ = -1;
};
