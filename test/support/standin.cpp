/*
 * Answers the platform's calls from one shared record in memory, which a test fills to script how
 * children end and reads to see what was asked for. Starting a child stores its arguments and its
 * chosen end; a later look or kill finds that end by pid, a read takes the newest child's. The
 * clock is the real one. State carries over between calls until a reset.
 */
#include "standin.h"

#include "core/core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <ctime>

namespace {

void record(const char *const *argv)
{
    std::vector<std::string> args;
    std::string line = "=>";
    for (; *argv != nullptr; ++argv) {
        args.emplace_back(*argv);
        line += " " + args.back();
    }
    evrelayd_standin().started.push_back(args);
    if (evrelayd_standin().markChildren) {
        printf("%s\n", line.c_str());
        fflush(stdout);
    }
}

} // namespace

evrelayd_standinPlatform &evrelayd_standin()
{
    static evrelayd_standinPlatform standin;
    return standin;
}

void evrelayd_resetStandin()
{
    evrelayd_standin() = evrelayd_standinPlatform{};
}

int64_t evrelayd_monotonicNs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

int evrelayd_startChild(const char * /*file*/, const char *const *argv, evrelayd_childOutput /*output*/,
                        evrelayd_childEnd &end)
{
    // Recorded before the end is chosen, so a child that fails to start is listed too.
    record(argv);
    evrelayd_standinPlatform &s = evrelayd_standin();
    end = s.end;
    if (!s.ends.empty()) {
        end = s.ends.front();
        s.ends.erase(s.ends.begin());
    }
    if (end.startError != 0)
        return -1;
    // What each child will end with, kept under a pid of its own.
    s.pending.push_back(end);
    // The pid is the entry's index plus one: the first child gets 1 and its end is pending[0].
    // Entries stay until a reset, so pids don't repeat before it.
    return static_cast<int>(s.pending.size());
}

bool evrelayd_childEnded(int pid, evrelayd_childEnd &end)
{
    const evrelayd_standinPlatform &s = evrelayd_standin();
    if (s.running)
        return false;
    end = s.pending.at(static_cast<size_t>(pid) - 1);
    // Cleared only in the caller's copy: the pending entry keeps it for the read.
    end.readError = 0;
    return true;
}

// The output is handed out from a descriptor of no use but to be closed.
int evrelayd_startChildReading(const char *file, const char *const *argv, evrelayd_childEnd &end, int &outFd)
{
    outFd = -1;
    const int pid = evrelayd_startChild(file, argv, EVR_OUT_INHERIT, end);
    if (pid > 0) {
        outFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        evrelayd_standin().outputAt = 0;
    }
    return pid;
}

long evrelayd_readChildOutput(int /*fd*/, char *buf, size_t len)
{
    evrelayd_standinPlatform &s = evrelayd_standin();
    const evrelayd_childEnd &end = s.pending.back();
    if (s.outputAt == s.output.size() && end.readError != 0) {
        errno = end.readError;
        return -1;
    }
    // With 10 bytes of output, a chunk of 4 and a larger buffer, the reads give 4, 4, 2 and then
    // 0, or -1 at that point if a read error is set.
    const size_t n = std::min({len, s.chunk, s.output.size() - s.outputAt});
    s.output.copy(buf, n, s.outputAt);
    s.outputAt += n;
    return static_cast<long>(n);
}

void evrelayd_killChild(int pid, evrelayd_childEnd &end)
{
    end = evrelayd_standin().pending.at(static_cast<size_t>(pid) - 1);
    end.outlived = true;
}

int evrelayd_childEndsFd()
{
    return -1;
}

void evrelayd_drainChildEnds() {}

void evrelayd_runCommand(const char *command)
{
    evrelayd_standin().commands.emplace_back(command);
}

// No interface here: every request fails.
int evrelayd_interfaceAddress(const char * /*ifname*/, unsigned long /*request*/, struct in_addr * /*addr*/)
{
    return -2;
}

bool evrelayd_sendLogRecord(const char *record, size_t len)
{
    evrelayd_standinPlatform &s = evrelayd_standin();
    // Set to 2, this refuses two records without calling onRecord, and the third gets through.
    if (s.refuseRecords > 0) {
        --s.refuseRecords;
        return false;
    }
    if (s.onRecord != nullptr)
        s.onRecord(record, len);
    return true;
}
