// The JSON text of each kind of notification: one table row per kind, its
// values, and the escaping that keeps every text valid JSON.
#include "notify/notify.h"

#include "notify/json.h"

#include <array>
#include <cstdio>

namespace {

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
    const NotifyKindRow &row = kKinds[static_cast<size_t>(kind)];
    if (values.size() != row.valueCount())
        return -1;

    evrelayd_jsonText out{buf, len, 0, true};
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

const char *evrelayd_notifyLabel(evrelayd_notifyKind kind)
{
    return kind >= 0 && kind < NOTIFY_KIND_COUNT ? kKinds[static_cast<size_t>(kind)].label : "";
}
