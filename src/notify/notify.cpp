// Notifications to keeperd: the JSON text of each kind, the ubus client run,
// and the mesh helper script start.
#include "notify/notify.h"

#include "core/child.h"
#include "core/core.h"
#include "core/log.h"

#include <array>
#include <cstdio>

namespace {

constexpr size_t kNotifyBufSize = 1024;
constexpr const char *kMeshScript = "/opt/tessera/scripts/get_sta_mac_from_slave.sh";

// At most nine, as a pair number is written as one digit.
constexpr size_t kMaxPairs = 5;
static_assert(kMaxPairs <= 9, "pair numbers are one digit");

// A pair of the text; without a value, the value is the caller's next one.
struct NotifyPair {
    const char *name;
    const char *value;
};

// One kind: its label in the debug line, "notify_id", "type", and its pairs
// in order, the fixed ones with their value.
struct NotifyKindRow {
    evrelayd_notifyKind kind;
    const char *label;
    int id;
    bool type;
    std::array<NotifyPair, kMaxPairs> pairs;

    // The leading pairs that are named; the rest stay unset.
    constexpr size_t pairCount() const
    {
        size_t n = 0;
        while (n < pairs.size() && pairs[n].name != nullptr)
            ++n;
        return n;
    }
    // How many values the caller gives.
    constexpr size_t valueCount() const
    {
        size_t n = 0;
        for (size_t i = 0; i < pairCount(); ++i)
            n += pairs[i].value == nullptr ? 1 : 0;
        return n;
    }
};

constexpr std::array kKinds{
    NotifyKindRow{NOTIFY_TC_CHANGE, "NOTIFY_TC_CHANGE", 94, false,
                  {{{"tc_mode", nullptr}, {"action", nullptr}, {"bonding_status", nullptr}, {"line_number", nullptr}}}},
    NotifyKindRow{NOTIFY_ARP_CHANGE, "NOTIFY_ARP_CHANGE", 34, true,
                  {{{"mac", nullptr}, {"iface_name", nullptr}, {"ipaddr", nullptr}, {"status", nullptr}}}},
    NotifyKindRow{NOTIFY_OSTREL_FROM_TESSERA, "NOTIFY_OSTREL_FROM_TESSERA", 173, true,
                  {{{"feature", "master_neigh_add"},
                    {"mac", nullptr},
                    {"iface_name", nullptr},
                    {"ipaddr", nullptr},
                    {"status", nullptr}}}},
};

// Row i describes kind i, has a label, and takes no more values than a
// caller can give.
constexpr bool rowsMatchKinds()
{
    for (size_t i = 0; i < kKinds.size(); ++i) {
        const NotifyKindRow &row = kKinds[i];
        if (static_cast<size_t>(row.kind) != i || row.label == nullptr || row.valueCount() > kNotifyMaxValues)
            return false;
    }
    return true;
}
static_assert(kKinds.size() == NOTIFY_KIND_COUNT, "one row per notification kind");
static_assert(rowsMatchKinds(), "row i describes kind i, with at most kNotifyMaxValues values from the caller");

// The lead bytes of UTF-8 sequences longer than one byte, with the range
// the second byte must fall in (the others are all 80..bf): this keeps out
// overlong forms, the surrogates U+D800..U+DFFF and code points beyond
// U+10FFFF.
struct Utf8Lead {
    unsigned char first;
    unsigned char last;
    unsigned char length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

constexpr std::array kUtf8Leads{
    Utf8Lead{0xc2, 0xdf, 2, 0x80, 0xbf}, Utf8Lead{0xe0, 0xe0, 3, 0xa0, 0xbf}, Utf8Lead{0xe1, 0xec, 3, 0x80, 0xbf},
    Utf8Lead{0xed, 0xed, 3, 0x80, 0x9f}, Utf8Lead{0xee, 0xef, 3, 0x80, 0xbf}, Utf8Lead{0xf0, 0xf0, 4, 0x90, 0xbf},
    Utf8Lead{0xf1, 0xf3, 4, 0x80, 0xbf}, Utf8Lead{0xf4, 0xf4, 4, 0x80, 0x8f},
};

// The length of the valid UTF-8 sequence that s starts, or 0 when s[0]
// starts none. s is NUL-terminated, and NUL ends every sequence.
size_t utf8SequenceLength(const unsigned char *s)
{
    if (s[0] < 0x80)
        return 1;
    for (const Utf8Lead &lead : kUtf8Leads) {
        if (s[0] < lead.first || s[0] > lead.last)
            continue;
        if (s[1] < lead.secondLow || s[1] > lead.secondHigh)
            return 0;
        for (size_t i = 2; i < lead.length; ++i) {
            if (s[i] < 0x80 || s[i] > 0xbf)
                return 0;
        }
        return lead.length;
    }
    return 0;
}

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
    // A JSON string body, valid UTF-8 whatever s holds: quote, backslash and
    // control characters escaped, valid multi-byte sequences copied, and
    // every other byte written as \u00XX, so that its value can be read back.
    void putEscaped(const char *s)
    {
        const auto *p = reinterpret_cast<const unsigned char *>(s);
        while (*p != '\0') {
            const size_t n = utf8SequenceLength(p);
            if (n == 0) {
                putHex(*p++);
            } else if (n == 1) {
                putEscapedChar(*p++);
            } else {
                for (const unsigned char *end = p + n; p < end; ++p)
                    put(static_cast<char>(*p));
            }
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
            putHex(c);
        } else {
            put(static_cast<char>(c));
        }
    }
    void putHex(unsigned char c)
    {
        std::array<char, 8> hex{};
        snprintf(hex.data(), hex.size(), "\\u%04x", c);
        append(hex.data());
    }
    void member(const char *name, const char *value, bool quoted)
    {
        if (!firstMember)
            append(", ");
        firstMember = false;
        put('"');
        putEscaped(name);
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

// The client's own time limit is 30 s; past these the child is killed.
constexpr int64_t kUbusBoundNs = 35 * kNsPerSecond;
constexpr int64_t kMeshScriptBoundNs = 30 * kNsPerSecond;

// Runs argv to its end; the notification and the script report nothing
// back, so what became of them is not looked at.
void startAndWait(const char *what, const char *file, const char *const *argv, int output, int64_t boundNs)
{
    evrelayd_child child(what, file, argv, output, boundNs);
    (void)child.wait();
}

} // namespace

evrelayd_notifyValues::evrelayd_notifyValues(std::initializer_list<evrelayd_notifyValue> values)
    : count_(values.size())
{
    size_t i = 0;
    for (const evrelayd_notifyValue &v : values) {
        if (i == value_.size())
            break;
        value_[i++] = v;
    }
}

const char *evrelayd_notifyValue::text(evrelayd_numberText &spare) const
{
    if (!isNumber_)
        return text_;
    snprintf(spare.data(), spare.size(), "%d", static_cast<int>(number_));
    return spare.data();
}

int evrelayd_composeNotify(char *buf, size_t len, evrelayd_notifyKind kind, const evrelayd_notifyValues &values)
{
    buf[0] = '\0';
    if (kind < 0 || kind >= NOTIFY_KIND_COUNT)
        return -1;
    const NotifyKindRow &row = kKinds[kind];
    if (values.size() != row.valueCount())
        return -1;

    TextOut out{buf, len, 0, true};
    evrelayd_numberText id{};
    snprintf(id.data(), id.size(), "%d", row.id);
    out.put('{');
    out.member("notify_id", id.data(), false);
    out.member("type", row.type ? "true" : "false", false);
    size_t next = 0;
    for (size_t i = 0; i < row.pairCount(); ++i) {
        const NotifyPair &pair = row.pairs[i];
        evrelayd_numberText number{};
        const char *value = pair.value != nullptr ? pair.value : values[next++].text(number);
        const char digit = static_cast<char>('1' + i);
        const std::array<char, 4> pn{'p', 'n', digit, '\0'};
        const std::array<char, 4> pv{'p', 'v', digit, '\0'};
        out.member(pn.data(), pair.name, true);
        out.member(pv.data(), value, true);
    }
    out.put('}');
    return static_cast<int>(out.pos);
}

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
    evrelayd_logAs(EVR_DEBUG, func, "evrelayd{%s, %d}:notify %s to keeperd with CMD [%s] \n", kKinds[kind].label,
                   shown.data());

    const std::array<const char *, 6> argv{"ubus", "call", "keeperd", "notify", json.data(), nullptr};
    startAndWait("ubus call keeperd notify", "ubus", argv.data(), EVR_OUT_DISCARD, kUbusBoundNs);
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
    startAndWait(kMeshScript, "/bin/sh", argv.data(), EVR_OUT_INHERIT, kMeshScriptBoundNs);
}
