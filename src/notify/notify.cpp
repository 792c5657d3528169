// Notifications to keeperd: the ubus client run, and the mesh helper script
// start.
#include "notify/notify.h"

#include "core/child.h"
#include "core/core.h"
#include "core/log.h"

#include <array>
#include <cstdio>

namespace {

constexpr size_t kNotifyBufSize = 1024;
constexpr const char *kMeshScript = "/opt/tessera/scripts/get_sta_mac_from_slave.sh";
// The client's own time limit is 30 s; past these the child is killed.
constexpr int64_t kUbusBoundNs = 35 * kNsPerSecond;
constexpr int64_t kMeshScriptBoundNs = 30 * kNsPerSecond;



} // namespace

void evrelayd_sendNotify(const char *func, evrelayd_notifyKind kind, const evrelayd_notifyValues &values)
{
    std::array<char, kNotifyBufSize> json{};
    if (evrelayd_composeNotify(json.data(), json.size(), kind, values) < 0) {
        evrelayd_logAs(EVR_ERROR, func, "evrelayd{%s, %d}:Invalid notification: kind %d with %zu values\n",
                       static_cast<int>(kind), values.size());
        return;
    }

    std::array<char, kNotifyBufSize + 64> shown{};
    snprintf(shown.data(), shown.size(), "ubus call keeperd notify '%s' > /dev/null\n", json.data());
    // The invocation text is for reading only.
    evrelayd_logAs(EVR_DEBUG, func, "evrelayd{%s, %d}:notify %s to keeperd with CMD [%s] \n", evrelayd_notifyLabel(kind),
                   shown.data());

    const std::array<const char *, 6> argv{"ubus", "call", "keeperd", "notify", json.data(), nullptr};
    // What became of it is not looked at: keeperd reports nothing back.
    (void)evrelayd_run("ubus call keeperd notify", "ubus", argv.data(), EVR_OUT_DISCARD, kUbusBoundNs);
}

void evrelayd_runMeshScript()
{
    evrelayd_logMeshScript();
    evrelayd_startMeshScript();
}

void evrelayd_logMeshScript()
{
    evrelayd_logAs(EVR_DEBUG, "evrelayd_extractObj", "evrelayd{%s, %d}:call %s \n", kMeshScript);
}

void evrelayd_startMeshScript()
{
    // Through the command interpreter, as system() would run it.
    const std::array<const char *, 4> argv{"sh", "-c", kMeshScript, nullptr};
    (void)evrelayd_run(kMeshScript, "/bin/sh", argv.data(), EVR_OUT_INHERIT, kMeshScriptBoundNs);
}
