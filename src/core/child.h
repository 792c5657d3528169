// A child of a subsystem's, looked after by the loop: started here without
// a wait, its output read as it comes, reaped once it ends or killed with
// its process group at its bound, and then handed back to its owner. One
// ERROR line with errno when it cannot be started, one naming the command
// and its bound when it outlives it.
#pragma once

#include "core/core.h"
#include "core/platform.h"

#include <cstdint>

// What a kind of child is, for its lines and its owner.
struct evrelayd_childJob {
    const char *what; // names it in its lines
    int64_t boundNs;
    // Called once a started child is over: it could not start, ended, or
    // was killed at its bound.
    void (*ended)(void *owner, const evrelayd_childEnd &end, int64_t nowNs);
    bool quietBound; // the owner says the bound's kill itself
};

class evrelayd_child {
public:
    // Starts file (looked up on PATH unless it holds a slash) as job; a
    // start that fails is said (unless quietStart) and handed back at once.
    void start(const evrelayd_childJob &job, void *owner, const char *file, const char *const *argv,
               evrelayd_childOutput output, int64_t nowNs, bool quietStart = false);
    // The same, its standard output handed to sink as it comes.
    void startReading(const evrelayd_childJob &job, void *owner, const char *file, const char *const *argv,
                      evrelayd_outputSink sink, void *arg, int64_t nowNs);
    bool running() const { return pid_ > 0; }
    // Its output's descriptor while there is output to read, else -1.
    int outputFd() const { return outPlusOne_ - 1; }
    // Its bound while it runs, else kNever.
    int64_t dueNs() const { return running() ? deadlineNs_ : kNever; }
    // After the loop's wait: reads what came of its output, and hands the
    // child back once it has ended (looked at when lookForEnd: a child ended
    // since the last look) or its bound has passed.
    void serve(int64_t nowNs, bool lookForEnd);
    // Kills it with its group, if it runs, and hands nothing back.
    void stop();

private:
    void launch(const char *file, const char *const *argv, evrelayd_childOutput output, int64_t nowNs,
                bool quietStart);
    void readOutput(bool all);
    void closeOutput();
    void finish(evrelayd_childEnd end, int64_t nowNs);

    const evrelayd_childJob *job_ = nullptr;
    void *owner_ = nullptr;
    // All zero for no child: the daemon's children are in static storage,
    // where a child not started then takes no room on flash.
    int pid_ = 0;
    int64_t deadlineNs_ = 0;
    // Its output's descriptor plus one, 0 for none. Not an evrelayd_fd: an
    // owner's destructor would only be registered for an exit that never
    // comes. Closed when the child is over.
    int outPlusOne_ = 0;
    evrelayd_outputSink sink_ = nullptr;
    void *sinkArg_ = nullptr;
    int readError_ = 0;
};
