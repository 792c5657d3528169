// The stations reported as present, by interface index and IPv4 address, so
// that a deletion without link-layer address can still be reported, with the
// MAC and the kind the station had, and a resync can tell who left.
#pragma once

#include "notify/notify.h"

#include <cstddef>
#include <cstdint>

// As many are remembered as br-lan's subnet has addresses, within these
// bounds; beyond that the one reported longest ago is forgotten.
constexpr size_t kKnownStationMin = 1024;
constexpr size_t kKnownStationMax = 65536;
size_t evrelayd_knownStationBound();

// The MAC (kStationMacBytes) of the latest pending change of the station,
// else that of its notification on its way, else the one it was reported
// with; null for a station never seen.
const uint8_t *evrelayd_knownMac(int ifindex, uint32_t ipv4);
// The interface name of the latest pending change of the station, else that
// of its notification on its way, else the one it was reported with: what a
// deletion is told with once the interface is gone. Null for a station
// never seen.
const char *evrelayd_knownIfname(int ifindex, uint32_t ipv4);
// The kind it was last reported with, -1 for none.
int evrelayd_knownKind(int ifindex, uint32_t ipv4);
// Whether it was last reported present with this MAC.
bool evrelayd_knownAs(int ifindex, uint32_t ipv4, const uint8_t *mac);
// Takes every station notification delivered since the last call into the
// memory: keeperd knows what it was told, and only that.
void evrelayd_learnDeliveries();
void evrelayd_rememberStation(int ifindex, uint32_t ipv4, const uint8_t *mac, evrelayd_notifyKind kind,
                              const char *ifname);
void evrelayd_forgetStation(int ifindex, uint32_t ipv4);
// Clears the marks of a resync's start; until its end a station reported
// counts as seen too, being in the table after the read passed it maybe.
void evrelayd_beginKnownMarks();
// Marks a station as still in the kernel's table during a resync.
void evrelayd_markKnownSeen(int ifindex, uint32_t ipv4);
// Calls fn (unless null) with arg for every known station not marked since
// the last call, then clears the marks: the resync's end.
void evrelayd_forEachUnseenKnown(void (*fn)(int ifindex, uint32_t ipv4, const uint8_t *mac, void *arg), void *arg);

// What the state file keeps of the memory. The count of its changes (it only
// grows; a station reported again as it was is none), how many it holds,
// and every station in the order of their reports, the oldest first, with
// the names of their interfaces. Safe in a signal handler that interrupts
// no change of the memory.
unsigned evrelayd_knownChanges();
size_t evrelayd_knownCount();
void evrelayd_forEachKnown(void (*fn)(int ifindex, uint32_t ipv4, const uint8_t *mac, int kind, void *arg),
                           void *arg);
void evrelayd_forEachKnownIfname(void (*fn)(int ifindex, const char *name, void *arg), void *arg);
// The most names the memory keeps: a LAN has a few interfaces.
constexpr size_t kKnownIfnames = 8;
