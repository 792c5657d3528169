// Decoder of the PPA driver's TC change messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct nl_msg;

// One attribute as it lies in the message: its header as length << 16 | type,
// and its 32-bit value.
struct evrelayd_ppaAttr {
    uint32_t header;
    uint32_t value;
};
using evrelayd_ppaAttrs = std::array<evrelayd_ppaAttr, 4>;

// The decoded values of one message; a name is "Unknown" where its attribute
// does not match.
struct evrelayd_ppaEvent {
    std::array<char, 16> mode;
    std::array<char, 16> action;
    std::array<char, 16> bond;
    int32_t lineNumber;
};

// Reads the four attributes at their fixed offsets from the first len bytes
// of the netlink message at msg. One that does not lie wholly within len reads
// as all zero, which matches no header.
evrelayd_ppaAttrs evrelayd_readPpaAttrs(const unsigned char *msg, size_t len);
// Fills ev afresh from the attributes.
void evrelayd_decodePpaAttrs(const evrelayd_ppaAttrs &attrs, evrelayd_ppaEvent &ev);
// 1 when no name of ev is "Unknown", else 0.
int evrelayd_ppaEventValid(const evrelayd_ppaEvent &ev);

// A valid event as the values of its attributes (the mode counted from 1),
// and back: what is kept of a TC change across a restart. ValuesOf is safe
// in a signal handler; EventOf is false for values no valid message has.
struct evrelayd_ppaValues {
    uint32_t mode;
    uint32_t action;
    uint32_t bond;
    int32_t lineNumber;
};
evrelayd_ppaValues evrelayd_ppaValuesOf(const evrelayd_ppaEvent &ev);
bool evrelayd_ppaEventOf(const evrelayd_ppaValues &values, evrelayd_ppaEvent &ev);

// Valid-message callback of the PPA socket, arg the TC changes
// (evrelayd_tcQueue) it sends to: 0 after a notification was sent, -1 for a
// message without header or a rejected one.
int evrelayd_parsePpaEvent(struct nl_msg *msg, void *arg);
