// The channel to keeperd: one ubus client run per notification, and the
// mesh helper script.
#pragma once

#include <cstddef>
#include <cstdint>

enum evrelayd_notifyKind : int {
    NOTIFY_TC_CHANGE,
    NOTIFY_ARP_CHANGE,
    NOTIFY_OSTREL_FROM_TESSERA,
};

// The kind's values in pair order: NOTIFY_TC_CHANGE uses text[0..2] (mode,
// action, bonding) and lineNumber; the station kinds use text[0..3] (mac,
// interface name, IPv4 address, status).
struct evrelayd_notifyValues {
    const char *text[4];
    int32_t lineNumber;
};

// Writes the kind's JSON text into buf, cut short at len - 1 characters and
// always NUL-terminated (len > 0); returns the length written.
int evrelayd_composeNotify(char *buf, size_t len, evrelayd_notifyKind kind,
                           const evrelayd_notifyValues &values);
// Sends one notification through the ubus client and waits for it; func names
// the raising function in the debug line. Delivery is not reported.
void evrelayd_sendNotify(const char *func, evrelayd_notifyKind kind, const evrelayd_notifyValues &values);
// Runs the mesh helper script once and waits for it.
void evrelayd_runMeshScript();
