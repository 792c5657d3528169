/*
 * Replaces the platform calls with ones that start no process and open no socket. Calls that would
 * start a child note its arguments in one shared object and answer with the ends a test has set
 * there. Children started without a wait get a pid that indexes their stored end, which a later
 * look or kill reads back. Tests share that object, so it has to be reset between them.
 */
#include "standin.h"

#include "core/core.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// argv must end with a null pointer. The call is noted even when the start is then made to fail.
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
        // Flushed at once, so that the marker keeps its place among output written straight to the
        // descriptor.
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
    // Assigns to the same object, so references to it stay valid; pids start at 1 again.
    evrelayd_standin() = evrelayd_standinPlatform{};
}

int64_t evrelayd_monotonicNs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The real clock, not a settable one. The cast comes first so that the product is computed in
    // 64 bits.
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

evrelayd_childEnd evrelayd_runChild(const char * /*file*/, const char *const *argv, evrelayd_childOutput /*output*/,
                                    int64_t /*boundNs*/)
{
    record(argv);
    return evrelayd_standin().end;
}

evrelayd_childEnd evrelayd_runChildReading(const char * /*file*/, const char *const *argv, int64_t /*boundNs*/,
                                           evrelayd_outputSink sink, void *arg)
{
    record(argv);
    const evrelayd_standinPlatform &s = evrelayd_standin();
    // A child that fails to start writes nothing. Otherwise 10000 bytes in chunks of 4096 arrive
    // as 4096, 4096 and 1808; chunk must not be 0, or the loop would never advance.
    if (s.end.startError == 0) {
        for (size_t at = 0; at < s.output.size(); at += s.chunk)
            sink(s.output.data() + at, std::min(s.chunk, s.output.size() - at), arg);
    }
    return s.end;
}

int evrelayd_startChild(const char * /*file*/, const char *const *argv, evrelayd_childOutput /*output*/,
                        evrelayd_childEnd &end)
{
    record(argv);
    evrelayd_standinPlatform &s = evrelayd_standin();
    end = s.end;
    // A scripted end is used up even if it is a failed start, which gets no pid.
    if (!s.ends.empty()) {
        end = s.ends.front();
        s.ends.erase(s.ends.begin());
    }
    if (end.startError != 0)
        return -1;
    // What each child will end with, kept under a pid of its own.
    s.pending.push_back(end);
    // The size after the push, so the first pid is 1 and its end is at index 0.
    return static_cast<int>(s.pending.size());
}

bool evrelayd_childEnded(int pid, evrelayd_childEnd &end)
{
    const evrelayd_standinPlatform &s = evrelayd_standin();
    if (s.running)
        return false;
    // The entry stays, so the same pid can be asked again; at() throws for a pid never given out.
    end = s.pending.at(static_cast<size_t>(pid) - 1);
    return true;
}

void evrelayd_killChild(int pid, evrelayd_childEnd &end)
{
    end = evrelayd_standin().pending.at(static_cast<size_t>(pid) - 1);
    // Marked only in the caller's copy; the stored end is unchanged.
    end.outlived = true;
}

unsigned evrelayd_childEnds()
{
    return 0;
}

int evrelayd_childEndsFd()
{
    // poll ignores a negative descriptor.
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
    // With 2 set, two records are refused without reaching onRecord, and the third is taken.
    if (s.refuseRecords > 0) {
        --s.refuseRecords;
        return false;
    }
    if (s.onRecord != nullptr)
        s.onRecord(record, len);
    return true;
}
