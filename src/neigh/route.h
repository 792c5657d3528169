// The routing socket and the station changes it brings: neigh/ opens,
// configures and drains it, and serves the queue of changes. Start-up calls
// these in its order; the loop asks for the source and the queue's due time.
#pragma once

#include "core/core.h"
#include "core/nlsocket.h"
#include "neigh/checks.h"
#include "neigh/gather.h"
#include "neigh/known.h"
#include "neigh/resync.h"

#include <cstdint>

struct nl_msg;
class evrelayd_stationQueue;
class evrelayd_outbox;
class evrelayd_meshScript;

// Its valid-message callback, with the owner of the neighbour events as
// arg: each neighbour change that names a station is gathered and queued
// as it arrives.
int evrelayd_parseMsg(struct nl_msg *msg, void *arg);
void evrelayd_extractObj(const evrelayd_neighbour &neigh, void *arg);

// The owner of the neighbour events: the routing socket, the memory of
// stations and the resync, around the queue and the listing it is given
// (kept apart, in .bss: their pages stay untouched until used), with the
// outbox and the mesh script it tells. routeServer is what serves it from
// the loop's source.
class evrelayd_neighbours {
public:
    constexpr evrelayd_neighbours(evrelayd_stationQueue &queue, evrelayd_bridgeListing &listing,
                                  evrelayd_outbox &outbox, evrelayd_meshScript &mesh, void (*routeServer)())
        : queue_(queue), listing_(listing), outbox_(outbox), mesh_(mesh), known_(outbox),
          resync_(queue, known_, kernelNames_), serveRoute_(routeServer)
    {
    }
    evrelayd_neighbours(const evrelayd_neighbours &) = delete;
    evrelayd_neighbours &operator=(const evrelayd_neighbours &) = delete;

    constexpr evrelayd_knownStations &known() { return known_; }
    constexpr evrelayd_bridgeListing &listing() { return listing_; }

    // Start-up's steps, in its order.
    bool alloc();
    void free();
    void configure();
    // With a receive buffer for bursts; 0 or -1 after main's lines.
    int connect();
    // Never read when it fails, after main's CRITICAL line.
    void setNonblocking();
    // Joins the six groups, then reports the stations that are there already.
    void join();

    // Its descriptor, and the drain of every message it holds.
    evrelayd_source source() const;
    void serveRoute();
    // When the station changes want serving next, kNever for none (a change
    // that waits for a child wakes the loop by the child's end).
    int64_t dueNs(int64_t nowNs);
    // A resync when one is due, then one change.
    void serve(int64_t nowNs);
    // One neighbour message of the routing socket.
    void extract(const evrelayd_neighbour &neigh, int type);

private:
    evrelayd_stationQueue &queue_;
    evrelayd_bridgeListing &listing_;
    evrelayd_outbox &outbox_;
    evrelayd_meshScript &mesh_;
    evrelayd_knownStations known_;
    evrelayd_interfaceNames kernelNames_;
    evrelayd_resync resync_;
    evrelayd_nlSocket route_;
    bool readable_ = false;
    void (*serveRoute_)();
};
