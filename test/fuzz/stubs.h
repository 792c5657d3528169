// What the fuzz targets share: the stand-in's answers and the delivery of a
// datagram through libnl's own receive loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct nl_msg;
struct nl_sock;

// Every log line goes to the console sink, and the console to /dev/null: the
// lines are formatted with their real arguments, at no cost of a reader.
void fuzzConsoleToNull();

// Bit 0: the bridge's listing holds the served station as an own address;
// bit 1: on eth0.
void fuzzAnswers(uint8_t control);
class evrelayd_stationQueue;
// The stand-in's listing for the change at the head of queue, as the
// answers say.
void fuzzListHead(const evrelayd_stationQueue &queue);

// A socket that is never connected, with the daemon's sender check and valid
// as its valid callback (a target may set it again, with its owner); its
// receive hands libnl the datagram of fuzzDeliver instead of reading the
// kernel.
struct nl_sock *fuzzSocket(int (*valid)(struct nl_msg *, void *));
// Runs nl_recvmsgs_default on sock over the input as one datagram, so that
// libnl calls the callbacks for each of its messages; the stand-in starts
// afresh, so that one input never depends on another. Byte 0 of the input is
// the target's control byte: bit 2 makes the sender a process (port id 4242)
// instead of the kernel, bit 3 sets the highest log threshold; the datagram
// follows it.
void fuzzDeliver(struct nl_sock *sock, const uint8_t *data, size_t size);
