#include "core/child.h"

#include "core/core.h"
#include "core/log.h"

namespace {

// The lines name these two, whichever way the child was run.
void evrelayd_childNotStarted(const char *what, const evrelayd_childEnd &end)
{
    if (end.startError != 0)
        evrelayd_log(EVR_ERROR, AS_CHILD_NOT_STARTED, "Error %d: Unable to start [%s]\n", end.startError, what);
}

void evrelayd_childOutlived(const char *what, int64_t boundNs, const evrelayd_childEnd &end)
{
    if (end.outlived)
        evrelayd_log(EVR_ERROR, AS_CHILD_OUTLIVED, "[%s] did not end within %d s, killed\n", what,
                     static_cast<int>(boundNs / kNsPerSecond));
}

const evrelayd_childEnd &said(const char *what, int64_t boundNs, const evrelayd_childEnd &end)
{
    evrelayd_childNotStarted(what, end);
    evrelayd_childOutlived(what, boundNs, end);
    return end;
}

} // namespace

evrelayd_childEnd evrelayd_run(const char *what, const char *file, const char *const *argv,
                               evrelayd_childOutput output, int64_t boundNs)
{
    return said(what, boundNs, evrelayd_runChild(file, argv, output, boundNs));
}

int evrelayd_start(const char *what, const char *file, const char *const *argv, evrelayd_childOutput output,
                   evrelayd_childEnd &end)
{
    const int pid = evrelayd_startChild(file, argv, output, end);
    evrelayd_childNotStarted(what, end);
    return pid;
}

evrelayd_childEnd evrelayd_runReading(const char *what, const char *file, const char *const *argv, int64_t boundNs,
                                      evrelayd_outputSink sink, void *arg)
{
    return said(what, boundNs, evrelayd_runChildReading(file, argv, boundNs, sink, arg));
}
