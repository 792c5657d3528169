// Decoder of the PPA driver's TC change messages.
#pragma once

struct nl_msg;

// Valid-message callback of the PPA socket.
int evrelayd_parsePpaEvent(struct nl_msg *msg, void *arg);
