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
