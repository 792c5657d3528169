// Child processes: started directly (never through a command interpreter
// unless the caller names one), and always waited for.
#pragma once

#include <sys/types.h>

// Where a child's standard output goes.
enum evrelayd_childOutput : int {
    EVR_OUT_INHERIT = -1, // the daemon's own
    EVR_OUT_DISCARD = -2, // /dev/null
    // Any other value: that descriptor, which may be close-on-exec.
};

// Starts file (looked up on PATH unless it holds a slash) with argv, the
// daemon's environment and the given standard output. Returns the child's
// pid, or -1 with errno set when it could not be started.
pid_t evrelayd_startChild(const char *file, const char *const *argv, int output);
// Waits until pid has ended, however often a signal interrupts the wait.
// Returns its wait status, or -1 when it cannot be waited for.
int evrelayd_waitChild(pid_t pid);
