// The TC changes waiting to go to keeperd while it cannot take them: they
// go in the order they came, ahead of any station change.
#pragma once

#include "ppa/ppa.h"

#include <cstddef>

// Far beyond what a line flapping through a keeperd restart makes.
constexpr size_t kTcQueueBound = 16;

// Sends the change to keeperd now when nothing holds it back, else queues
// it; a full queue drops its oldest change, with a line.
void evrelayd_sendTcChange(const evrelayd_ppaEvent &ev);
// Sends the queued changes, as far as keeperd takes them now.
void evrelayd_serveTcChanges();
// A change kept across a restart: sent as evrelayd_sendTcChange sends it,
// and until every one of them is delivered no station notification goes.
void evrelayd_restoreTcChange(const evrelayd_ppaEvent &ev);

// What the state file keeps of them: the count of TC changes made so far (it
// only grows), how many are not yet delivered (those queued and the one on
// its way or kept, at most kTcPendingBound), and each of them in the order
// they came. Safe in a signal handler that interrupts no change of the
// queue or the deliveries.
constexpr size_t kTcPendingBound = kTcQueueBound + 1;
unsigned evrelayd_tcChangesMade();
size_t evrelayd_tcChangesPending();
void evrelayd_forEachTcChange(void (*fn)(const evrelayd_ppaEvent &ev, void *arg), void *arg);
