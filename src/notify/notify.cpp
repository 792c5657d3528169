// Notifications to keeperd: what the ubus client's end says of one, its
// start, and the mesh helper script.
#include "notify/notify.h"

#include "core/child.h"
#include "core/core.h"
#include "core/log.h"
#include "notify/outbox.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace {

constexpr size_t kNotifyBufSize = 1024;
constexpr const char *kMeshScript = "/opt/tessera/scripts/get_sta_mac_from_slave.sh";
constexpr int64_t kMeshScriptBoundNs = 30 * kNsPerSecond;

// A call that reached keeperd and failed ends the client with 256 - s for
// keeperd's status s, when its standard error is no terminal: these three
// may pass (keeperd left between look-up and call, was slow or answered a
// time-out, the connection broke during the call); any other is keeperd's
// word on the message itself.
constexpr std::array<int, 3> kFailedCallStatus{252, 249, 246};
// Statuses from 128 on carry keeperd's answer; below, the look-up's (or a
// signal's): nothing reached keeperd. 255 is no bus at all.
constexpr int kFirstCallStatus = 128;
constexpr int kNoBusStatus = 255;
// No answer in time; the client waits 30 s for one.
constexpr int kTimedOutStatus = 249;
constexpr int64_t kClientTimeLimitNs = 30 * kNsPerSecond;

} // namespace

// A client that could not start, was killed at its bound or by a signal
// never heard keeperd's answer.
evrelayd_delivery evrelayd_deliveryOf(const evrelayd_childEnd &end)
{
    if (end.startError != 0 || end.outlived || !WIFEXITED(end.status))
        return EVR_UNREACHABLE;
    const int status = WEXITSTATUS(end.status);
    if (status == 0)
        return EVR_DELIVERED;
    if (status < kFirstCallStatus || status == kNoBusStatus)
        return EVR_UNREACHABLE;
    for (const int failed : kFailedCallStatus) {
        if (status == failed)
            return EVR_FAILED;
    }
    return EVR_REFUSED;
}

int evrelayd_keeperdStatus(const evrelayd_childEnd &end)
{
    const int status = WEXITSTATUS(end.status);
    return status >= kFirstCallStatus ? 256 - status : status;
}

// keeperd's own answer of a time-out comes at once; the client's comes at
// its limit.
bool evrelayd_keeperdSlow(const evrelayd_childEnd &end, int64_t ranNs)
{
    return evrelayd_deliveryOf(end) == EVR_FAILED && WEXITSTATUS(end.status) == kTimedOutStatus &&
           ranNs >= kClientTimeLimitNs;
}

void evrelayd_sendNotify(evrelayd_outbox &outbox, evrelayd_readerName as, evrelayd_notifyKind kind,
                         const evrelayd_notifyValues &values, const evrelayd_station *station)
{
    std::array<char, kNotifyBufSize> json{};
    if (evrelayd_composeNotify(json.data(), json.size(), kind, values) < 0) {
        evrelayd_log(EVR_ERROR, as, "Invalid notification: kind %d with %zu values\n", static_cast<int>(kind),
                     values.size());
        return;
    }

    // The invocation text is for reading only, made only when it is read.
    if (evrelayd_logs(EVR_DEBUG)) {
        std::array<char, kNotifyBufSize + 64> shown;
        snprintf(shown.data(), shown.size(), "ubus call keeperd notify '%s' > /dev/null\n", json.data());
        evrelayd_log(EVR_DEBUG, as, "notify %s to keeperd with CMD [%s] \n", evrelayd_notifyLabel(kind),
                     shown.data());
    }

    outbox.start(kind, json.data(), station);
}

namespace {

// The script of a run of back-to-back reports starts this long after the
// first report that put it off, at the latest.
constexpr int64_t kMeshPutOffNs = 5 * kNsPerSecond;

// The shell's own statuses for a script it could not run (not executable,
// not there); any other status is the script's business.
void meshScriptEnded(void * /*owner*/, const evrelayd_childEnd &end, int64_t /*nowNs*/)
{
    if (end.startError == 0 && !end.outlived && WIFEXITED(end.status) &&
        (WEXITSTATUS(end.status) == 126 || WEXITSTATUS(end.status) == 127))
        evrelayd_log(EVR_ERROR, AS_START_MESH_SCRIPT, "[%s] could not be run, sh exited with status %d\n", kMeshScript,
                     WEXITSTATUS(end.status));
}

constexpr evrelayd_childJob kMeshScriptJob{kMeshScript, kMeshScriptBoundNs, meshScriptEnded, false};

} // namespace

void evrelayd_meshScript::afterReport(int64_t nowNs)
{
    evrelayd_log(EVR_DEBUG, AS_EXTRACT_OBJ, "call %s \n", kMeshScript);
    if (!putOff_) {
        putOff_ = true;
        deadlineNs_ = nowNs + kMeshPutOffNs;
    }
}

void evrelayd_meshScript::startWhenDue(int64_t nowNs, bool followedWaits)
{
    if (!putOff_ || child_.running() || (followedWaits && nowNs < deadlineNs_))
        return;
    putOff_ = false;
    start(nowNs);
}

int64_t evrelayd_meshScript::dueNs() const
{
    return putOff_ && !child_.running() ? deadlineNs_ : kNever;
}

void evrelayd_meshScript::start(int64_t nowNs)
{
    // Through the command interpreter, as system() would run it.
    const std::array<const char *, 4> argv{"sh", "-c", kMeshScript, nullptr};
    child_.start(kMeshScriptJob, nullptr, "/bin/sh", argv.data(), EVR_OUT_INHERIT, nowNs);
}
