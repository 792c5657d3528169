// A fresh set of the daemon's neighbour owners for one test, made as the
// daemon makes its one: the queue apart (on the heap here, it is large),
// and the owner of the routing socket, the memory and the resync around it.
#pragma once

#include "bridge/bridge.h"
#include "children.h"
#include "neigh/gather.h"
#include "neigh/known.h"
#include "neigh/queue.h"
#include "neigh/route.h"
#include "notify/outbox.h"

#include <cstdio>
#include <memory>
#include <string>

struct FreshNeighbours {
    FreshNeighbours()
    {
        outbox.tell([](void *memory, const evrelayd_station &told) {
            static_cast<evrelayd_knownStations *>(memory)->learn(told);
        }, &known);
    }

    std::unique_ptr<evrelayd_stationQueue> queueStore = std::make_unique<evrelayd_stationQueue>();
    evrelayd_stationQueue &queue = *queueStore;
    std::unique_ptr<evrelayd_outbox> outboxStore = std::make_unique<evrelayd_outbox>();
    evrelayd_outbox &outbox = *outboxStore;
    evrelayd_meshScript mesh;
    evrelayd_bridgeListing listingStore;
    evrelayd_neighbours neighbours{queue, listingStore, outbox, mesh, nullptr};
    evrelayd_knownStations &known = neighbours.known();
    evrelayd_bridgeListing &listing = neighbours.listing();

    // The children of these owners, for the loop's look at them.
    TestChildren children() { return {&mesh, &listing.child()}; }

    // Empties the queue the daemon's way: each change handled in turn.
    void dropPending()
    {
        while (queue.head() != nullptr)
            queue.pop();
    }
    // What keeperd was last told of the station, or is being told, after
    // its pending change: what a deletion without MAC is told with.
    bool latest(int ifindex, uint32_t ipv4, evrelayd_station &record) const
    {
        return evrelayd_earlierWords{queue, known}.latest(ifindex, ipv4, record);
    }
};

// br-lan's texts as start-up leaves them, and their words.
inline void setBridgeTexts(const std::string &ip, const std::string &mask)
{
    snprintf(OTL_bridge_IP, sizeof(OTL_bridge_IP), "%s", ip.c_str());
    snprintf(OTL_bridge_netmask, sizeof(OTL_bridge_netmask), "%s", mask.c_str());
    evrelayd_parseBridgeTexts();
}
