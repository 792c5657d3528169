/*
 * Runs one child at a time, driven by a caller that passes in the current time. Both ways to start
 * end in launch, where a sink being set decides whether the output comes through a pipe. A failed
 * start, a normal end and a kill at the bound all go through finish, which frees the object and
 * then calls the owner back; stop alone skips that call.
 */
#include "core/child.h"

#include "core/core.h"
#include "core/log.h"

#include <cerrno>
#include <unistd.h>

namespace {

void evrelayd_childNotStarted(const char *what, const evrelayd_childEnd &end)
{
    evrelayd_log(EVR_ERROR, AS_CHILD_NOT_STARTED, "Error %d: Unable to start [%s]\n", end.startError, what);
}

void evrelayd_childOutlived(const char *what, int64_t boundNs)
{
    evrelayd_log(EVR_ERROR, AS_CHILD_OUTLIVED, "[%s] did not end within %d s, killed\n", what,
                 static_cast<int>(boundNs / kNsPerSecond));
}

} // namespace

void evrelayd_child::start(const evrelayd_childJob &job, void *owner, const char *file, const char *const *argv,
                           evrelayd_childOutput output, int64_t nowNs, bool quietStart)
{
    job_ = &job;
    owner_ = owner;
    sink_ = nullptr;
    launch(file, argv, output, nowNs, quietStart);
}

void evrelayd_child::startReading(const evrelayd_childJob &job, void *owner, const char *file,
                                  const char *const *argv, evrelayd_outputSink sink, void *arg, int64_t nowNs)
{
    job_ = &job;
    owner_ = owner;
    sink_ = sink;
    sinkArg_ = arg;
    launch(file, argv, EVR_OUT_INHERIT, nowNs, false);
}

void evrelayd_child::launch(const char *file, const char *const *argv, evrelayd_childOutput output, int64_t nowNs,
                            bool quietStart)
{
    evrelayd_childEnd end{};
    int outFd = -1;
    pid_ = sink_ != nullptr ? evrelayd_startChildReading(file, argv, end, outFd)
                            : evrelayd_startChild(file, argv, output, end);
    outPlusOne_ = outFd + 1;
    readError_ = 0;
    deadlineNs_ = nowNs + job_->boundNs;
    if (pid_ > 0)
        return;
    if (!quietStart)
        evrelayd_childNotStarted(job_->what, end);
    // The owner is called back before start returns here, so it must have set its own fields
    // before starting.
    finish(end, nowNs);
}

// Until the pipe is empty for now, or at its end; while the child runs, as
// much as a pipe holds at the most, so that a child that writes without end
// holds no turn.
void evrelayd_child::readOutput(bool all)
{
    char chunk[4096];
    // At most 16 reads of 4096 bytes, 65,536 in all, for a running child; an interrupted read uses
    // up one of them.
    for (int i = 0; (all || i < 16) && outPlusOne_ > 0; ++i) {
        const long n = evrelayd_readChildOutput(outputFd(), chunk, sizeof(chunk));
        if (n > 0) {
            sink_(chunk, static_cast<size_t>(n), sinkArg_);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // Kept before the close, which may change errno.
            readError_ = n == 0 ? 0 : errno;
            closeOutput();
        } else if (errno == EAGAIN) {
            return;
        }
    }
}

void evrelayd_child::serve(int64_t nowNs, bool lookForEnd)
{
    if (!running())
        return;
    readOutput(false);
    evrelayd_childEnd end{};
    // The end is looked for before the bound is tested, so a child that ended but is served late
    // is not reported as killed.
    if (lookForEnd && evrelayd_childEnded(pid_, end)) {
        // What it wrote before its end is its output too.
        readOutput(true);
        finish(end, nowNs);
    } else if (nowNs >= deadlineNs_) {
        evrelayd_killChild(pid_, end);
        finish(end, nowNs);
    }
}

void evrelayd_child::stop()
{
    if (!running())
        return;
    evrelayd_childEnd end{};
    evrelayd_killChild(pid_, end);
    pid_ = 0;
    closeOutput();
}

void evrelayd_child::closeOutput()
{
    if (outPlusOne_ > 0)
        (void)close(outputFd());
    outPlusOne_ = 0;
}

void evrelayd_child::finish(evrelayd_childEnd end, int64_t nowNs)
{
    // Cleared before the owner is called, as the owner may start the next child on this same
    // object from its callback. That call stays last: anything written after it would overwrite
    // the new child's fields.
    pid_ = 0;
    closeOutput();
    sink_ = nullptr;
    end.readError = readError_;
    if (end.outlived && !job_->quietBound)
        evrelayd_childOutlived(job_->what, job_->boundNs);
    job_->ended(owner_, end, nowNs);
}
