// Notifications to keeperd: the JSON text of each kind, the ubus client run,
// and the mesh helper script start.
#include "notify/notify.h"

#include "core/log.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kNotifyBufSize = 1024;
constexpr size_t kMaxPairs = 5;
constexpr const char *kMeshScript = "/opt/tessera/scripts/get_sta_mac_from_slave.sh";

struct NotifyKindDef {
    const char *id;
    const char *type;
    size_t pairs;
    std::array<const char *, kMaxPairs> names;
};

constexpr std::array<NotifyKindDef, 3> kKinds{{
    {"94", "false", 4, {"tc_mode", "action", "bonding_status", "line_number", nullptr}},
    {"34", "true", 4, {"mac", "iface_name", "ipaddr", "status", nullptr}},
    {"173", "true", 5, {"feature", "mac", "iface_name", "ipaddr", "status"}},
}};

// Appends to a fixed buffer, never past len - 1, always NUL-terminated.
struct TextOut {
    char *buf;
    size_t len;
    size_t pos;
    bool firstMember;

    void put(char c)
    {
        if (pos + 1 < len) {
            buf[pos++] = c;
            buf[pos] = '\0';
        }
    }
    void append(const char *s)
    {
        for (; *s != '\0'; ++s)
            put(*s);
    }
    // A JSON string body: quote, backslash and control characters escaped.
    void putEscaped(const char *s)
    {
        for (; *s != '\0'; ++s) {
            const auto c = static_cast<unsigned char>(*s);
            putEscapedChar(c);
        }
    }
    void putEscapedChar(unsigned char c)
    {
        const char *esc = nullptr;
        switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default: break;
        }
        if (esc != nullptr) {
            append(esc);
        } else if (c < 0x20) {
            std::array<char, 8> hex{};
            snprintf(hex.data(), hex.size(), "\\u%04x", c);
            append(hex.data());
        } else {
            put(static_cast<char>(c));
        }
    }
    void member(const char *name, const char *value, bool quoted)
    {
        if (!firstMember)
            append(", ");
        firstMember = false;
        put('"');
        append(name);
        append("\": ");
        if (quoted) {
            put('"');
            putEscaped(value);
            put('"');
        } else {
            append(value);
        }
    }
};

// Destroys the file actions however the spawn ends.
struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    bool ready = posix_spawn_file_actions_init(&actions) == 0;

    SpawnActions() = default;
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    ~SpawnActions()
    {
        if (ready)
            posix_spawn_file_actions_destroy(&actions);
    }
};

// Starts file (searched on PATH unless it holds a slash) with argv, optionally
// with its standard output on /dev/null, and waits for it to end. A child
// that cannot be started is silently given up; the exit status is ignored.
void evrelayd_spawnWait(const char *file, const char *const *argv, bool discardStdout)
{
    SpawnActions sa;
    if (!sa.ready)
        return;
    if (discardStdout && posix_spawn_file_actions_addopen(&sa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0)
        return;
    pid_t pid = -1;
    // posix_spawnp takes argv without const for historical reasons; it does not write it.
    if (posix_spawnp(&pid, file, &sa.actions, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return;
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

// The kind's debug line; the invocation text is for reading only.
void logInvocation(const char *func, evrelayd_notifyKind kind, const char *shown)
{
    switch (kind) {
    case NOTIFY_TC_CHANGE:
        evrelayd_logAs(EVR_DEBUG, func, "evrelayd{%s, %d}:notify NOTIFY_TC_CHANGE to keeperd with CMD [%s] \n", shown);
        break;
    case NOTIFY_ARP_CHANGE:
        evrelayd_logAs(EVR_DEBUG, func, "evrelayd{%s, %d}:notify NOTIFY_ARP_CHANGE to keeperd with CMD [%s] \n", shown);
        break;
    case NOTIFY_OSTREL_FROM_TESSERA:
        evrelayd_logAs(EVR_DEBUG, func, "evrelayd{%s, %d}:notify NOTIFY_OSTREL_FROM_TESSERA to keeperd with CMD [%s] \n",
                       shown);
        break;
    }
}

} // namespace

int evrelayd_composeNotify(char *buf, size_t len, evrelayd_notifyKind kind, const evrelayd_notifyValues &values)
{
    const NotifyKindDef &def = kKinds[kind];
    std::array<char, 12> lineText{};
    std::array<const char *, kMaxPairs> pv{};
    if (kind == NOTIFY_TC_CHANGE) {
        snprintf(lineText.data(), lineText.size(), "%d", static_cast<int>(values.lineNumber));
        pv = {values.text[0], values.text[1], values.text[2], lineText.data(), nullptr};
    } else if (kind == NOTIFY_ARP_CHANGE) {
        pv = {values.text[0], values.text[1], values.text[2], values.text[3], nullptr};
    } else {
        pv = {"master_neigh_add", values.text[0], values.text[1], values.text[2], values.text[3]};
    }

    TextOut out{buf, len, 0, true};
    buf[0] = '\0';
    out.put('{');
    out.member("notify_id", def.id, false);
    out.member("type", def.type, false);
    for (size_t i = 0; i < def.pairs; ++i) {
        // At most five pairs: the pair number is one digit.
        const char digit = static_cast<char>('1' + i);
        const std::array<char, 4> pn{'p', 'n', digit, '\0'};
        const std::array<char, 4> pvName{'p', 'v', digit, '\0'};
        out.member(pn.data(), def.names[i], true);
        out.member(pvName.data(), pv[i], true);
    }
    out.put('}');
    return static_cast<int>(out.pos);
}

void evrelayd_sendNotify(const char *func, evrelayd_notifyKind kind, const evrelayd_notifyValues &values)
{
    std::array<char, kNotifyBufSize> json{};
    (void)evrelayd_composeNotify(json.data(), json.size(), kind, values);

    std::array<char, kNotifyBufSize + 64> shown{};
    snprintf(shown.data(), shown.size(), "ubus call keeperd notify '%s' > /dev/null\n", json.data());
    logInvocation(func, kind, shown.data());

    const std::array<const char *, 6> argv{"ubus", "call", "keeperd", "notify", json.data(), nullptr};
    evrelayd_spawnWait("ubus", argv.data(), true);
}

void evrelayd_runMeshScript()
{
    evrelayd_logAs(EVR_DEBUG, "evrelayd_extractObj",
                   "evrelayd{%s, %d}:call /opt/tessera/scripts/get_sta_mac_from_slave.sh \n");
    // Through the command interpreter, as system() would run it.
    const std::array<const char *, 4> argv{"sh", "-c", kMeshScript, nullptr};
    evrelayd_spawnWait("/bin/sh", argv.data(), false);
}
