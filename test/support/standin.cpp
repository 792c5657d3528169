#include "standin.h"

#include "core/core.h"

#include <algorithm>
#include <ctime>

namespace {

void record(const char *const *argv)
{
    std::vector<std::string> args;
    for (; *argv != nullptr; ++argv)
        args.emplace_back(*argv);
    evrelayd_standin().started.push_back(args);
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
    if (s.end.startError == 0) {
        for (size_t at = 0; at < s.output.size(); at += s.chunk)
            sink(s.output.data() + at, std::min(s.chunk, s.output.size() - at), arg);
    }
    return s.end;
}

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
    if (s.refuseRecords > 0) {
        --s.refuseRecords;
        return false;
    }
    if (s.onRecord != nullptr)
        s.onRecord(record, len);
    return true;
}
