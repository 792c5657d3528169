// The notifications on their way to keeperd: a few ubus clients at once,
// each station's notifications one after the other, and those keeperd could
// not be reached for kept and sent again, in the order they were made.
#pragma once

#include "core/child.h"
#include "notify/notify.h"

#include <cstddef>
#include <cstdint>

// The longest notification text is 437 characters.
constexpr size_t kKeptTextSize = 512;

// Whether a notification of station (null: a TC change) may go now: nothing
// is kept, a client is free, and none of the same station (or TC change) is
// on its way.
bool evrelayd_maySendNotify(const evrelayd_station *station);
// Starts the client for the composed text; kept at once when it cannot start.
void evrelayd_startDelivery(evrelayd_notifyKind kind, const char *json, const evrelayd_station *station);
// Sends a notification once more, or a kept one again, when its wait is
// over.
void evrelayd_serveDeliveries(int64_t nowNs);
// When the deliveries want serving next, kNever for never: the clients'
// ends and bounds are the loop's.
int64_t evrelayd_deliveryDueNs();
// The client of each of the kClientsAtOnce notifications on their way.
evrelayd_child &evrelayd_deliveryClient(size_t i);
// While a notification is kept, nothing made after it goes out.
bool evrelayd_deliveryHeld();
// No client running and nothing kept.
bool evrelayd_deliveriesIdle();
// A station notification delivered since the last call, once each: false
// when there is none.
bool evrelayd_takeDelivered(evrelayd_station &station);
// Whether what keeperd was not told, a station's notification set aside,
// is to be told anew (once each): keeperd took a notification since, or
// 30 s have passed.
bool evrelayd_takeTellAgain(int64_t nowNs);
// The latest notification of the station on its way, else null.
const evrelayd_station *evrelayd_outgoingStation(int ifindex, uint32_t ipv4);
// Ends every client still running, with its group, and forgets every
// notification on its way: the daemon stops.
void evrelayd_stopDeliveries();
// Whether a TC change is on its way or kept: it is the one sent last, as
// they go one at a time. Safe in a signal handler that interrupts no
// change of the deliveries.
bool evrelayd_tcOnItsWay();
// While held, no station notification may go: the TC changes kept across a
// restart go first.
void evrelayd_holdStationNotifications(bool hold);
bool evrelayd_stationNotificationsHeld();
