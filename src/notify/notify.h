// The channel to keeperd: one ubus client run per notification, and the
// mesh helper script.
#pragma once

#include "core/child.h"
#include "core/gateway.h"
#include "core/lognames.h"
#include "core/platform.h"
#include "core/station.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

enum evrelayd_notifyKind : int {
    NOTIFY_TC_CHANGE,
    NOTIFY_ARP_CHANGE,
    NOTIFY_OSTREL_FROM_TESSERA,
    NOTIFY_KIND_COUNT, // not a kind: the number of kinds, for the kinds table
};

// A 32-bit number in signed decimal, NUL-terminated.
using evrelayd_numberText = std::array<char, 12>;

// One value of a notification: a text, or a number sent as its signed decimal
// text. Built implicitly, so that a call lists its values as they are.
class evrelayd_notifyValue {
public:
    constexpr evrelayd_notifyValue() = default;
    constexpr evrelayd_notifyValue(const char *text) : text_(text) {}
    constexpr evrelayd_notifyValue(int32_t number) : number_(number), isNumber_(true) {}

    // The text (never null for a text value); a number is written into spare.
    const char *text(evrelayd_numberText &spare) const;

private:
    const char *text_ = "";
    int32_t number_ = 0;
    bool isNumber_ = false;
};

// The most values any kind takes from its caller.
constexpr size_t kNotifyMaxValues = 4;

// A notification's values in pair order after the kind's fixed pairs:
// NOTIFY_TC_CHANGE takes mode, action, bonding and line number; the station
// kinds take mac, interface name, IPv4 address and status. How many were
// given travels with them, and a count that is not the kind's is refused.
class evrelayd_notifyValues {
public:
    evrelayd_notifyValues(std::initializer_list<evrelayd_notifyValue> values);

    size_t size() const { return count_; }
    // Only for i below both size() and kNotifyMaxValues.
    const evrelayd_notifyValue &operator[](size_t i) const { return value_[i]; }

private:
    std::array<evrelayd_notifyValue, kNotifyMaxValues> value_{};
    size_t count_;
};

// What became of a notification, by how its client ended.
enum evrelayd_delivery : int {
    EVR_DELIVERED,
    EVR_UNREACHABLE, // keeperd could not be reached: kept and sent again
    EVR_FAILED,      // the call reached keeperd and failed: sent once more
    EVR_REFUSED,     // keeperd refused it: said, never sent again
};
evrelayd_delivery evrelayd_deliveryOf(const evrelayd_childEnd &end);
// keeperd's own status of a call that reached it, as the client's exit
// status carries it.
int evrelayd_keeperdStatus(const evrelayd_childEnd &end);
// Whether a failed call went unanswered for the client's whole time limit,
// ranNs long: keeperd has the message then, and is slow.
bool evrelayd_keeperdSlow(const evrelayd_childEnd &end, int64_t ranNs);

// Writes the kind's JSON text into buf, cut short at len - 1 characters and
// always NUL-terminated (len > 0); returns the length written. A kind outside
// the table, or values not as many as the kind takes, leave buf empty and
// return -1.
int evrelayd_composeNotify(char *buf, size_t len, evrelayd_notifyKind kind, const evrelayd_notifyValues &values);
// The kind's label in the debug line ("NOTIFY_TC_CHANGE" ...).
const char *evrelayd_notifyLabel(evrelayd_notifyKind kind);
class evrelayd_outbox;
// Sends one notification of station (null for a TC change) through a ubus
// client of its own, once outbox.maySend(station) holds; its lines carry
// the name as. Values the kind refuses are logged and nothing is sent.
void evrelayd_sendNotify(evrelayd_outbox &outbox, evrelayd_readerName as, evrelayd_notifyKind kind,
                         const evrelayd_notifyValues &values, const evrelayd_station *station = nullptr);
// The mesh helper script, which takes no arguments: one run after the last
// of back-to-back reports tells it what a run after each would. It follows
// its reports, so it waits for their delivery too, 5 s after the first at
// the longest; one runs at a time, looked after by the loop. The daemon
// makes one, in static storage.
class evrelayd_meshScript {
public:
    // A report the script follows: its line, and the script put off.
    void afterReport(int64_t nowNs);
    // Starts the script put off, unless one runs, once it is overdue or
    // nothing it follows waits any more.
    void startWhenDue(int64_t nowNs, bool followedWaits);
    // When the script put off is overdue, kNever when none is or one runs
    // (its end wakes the loop).
    int64_t dueNs() const;
    evrelayd_child &child() { return child_; }

private:
    void start(int64_t nowNs);

    evrelayd_child child_;
    bool putOff_ = false;
    int64_t deadlineNs_ = 0;
};
