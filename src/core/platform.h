// The daemon's calls into the system outside libnl: its children and their
// pipes, the bridge's address requests, the restart command, the syslog
// socket and the clock. core/platform.cpp is the system's own; the unit tests and fuzz
// targets may link the stand-in of test/support/standin.cpp instead.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// Now on the monotonic clock, in nanoseconds.
int64_t evrelayd_monotonicNs();

// How a child ended.
struct evrelayd_childEnd {
    int startError; // errno when it could not be started, else 0
    bool outlived;  // it outlived its bound, and was killed with its process group
    int status;     // its wait status, when it ended by itself
    int readError;  // errno of a failed read of its output, else 0
};

// Where a child's standard output goes.
enum evrelayd_childOutput : int {
    EVR_OUT_INHERIT, // the daemon's own
    EVR_OUT_DISCARD, // /dev/null
};

// A piece of a child's output, as it comes.
using evrelayd_outputSink = void (*)(const char *data, size_t len, void *arg);

// Starts file (looked up on PATH unless it holds a slash) with argv and the
// daemon's environment, in a process group of its own, without waiting for
// it: its pid, or -1 with end.startError set.
int evrelayd_startChild(const char *file, const char *const *argv, evrelayd_childOutput output,
                        evrelayd_childEnd &end);
// The same, its standard output into a pipe whose end outFd is for the
// daemon to read, never blocking (-1 when it did not start).
int evrelayd_startChildReading(const char *file, const char *const *argv, evrelayd_childEnd &end, int &outFd);
// A read of that output, as read(2) says it.
long evrelayd_readChildOutput(int fd, char *buf, size_t len);
// Whether the child pid has ended, never waiting; once true, it is reaped
// and end.status holds its wait status.
bool evrelayd_childEnded(int pid, evrelayd_childEnd &end);
// Kills the child pid and its process group, and reaps it (end.outlived).
void evrelayd_killChild(int pid, evrelayd_childEnd &end);
// The descriptor that turns readable when a child ends (-1 until the first
// child, or when it could not be had), and its drain: the loop's alone.
int evrelayd_childEndsFd();
void evrelayd_drainChildEnds();
// The daemon's signals, whatever it inherited. SIGCHLD goes to the handler
// that makes evrelayd_childEndsFd readable; SIGTERM and SIGINT end the
// daemon with its children (their groups get SIGTERM, then SIGKILL a second
// later), then call the stop's function, and end it as the signal's default
// would; SIGQUIT is at its default. SIGCHLD, SIGQUIT and SIGRTMIN are
// unblocked; SIGTERM and SIGINT are held back but in the loop's wait (with
// evrelayd_waitMask), where no structure is half changed. Children start with no signal blocked.
void evrelayd_takeSignals();
// What a stop calls once its children are reaped, in its handler: only
// calls that are safe there.
void evrelayd_atStop(void (*fn)());
// The signal mask of a wait: the daemon's, with the stop signals let in.
const sigset_t *evrelayd_waitMask();
// Holds the stop signals back (true) or lets them in (false), around a
// wait of the C library's own that their handler may cut short.
void evrelayd_holdStops(bool hold);
// Runs command through /bin/sh, as system() does, and waits for it.
void evrelayd_runCommand(const char *command);

// One SIOCGIF* request (SIOCGIFADDR, SIOCGIFNETMASK) on ifname: 0 with the
// address in addr, -1 when no socket could be had, -2 when the request failed.
int evrelayd_interfaceAddress(const char *ifname, unsigned long request, struct in_addr *addr);

// Hands one record to the log reader at /dev/log, never waiting: false when
// it did not take it.
bool evrelayd_sendLogRecord(const char *record, size_t len);
