// The questions asked about a station before it is reported: own address,
// multicast, LAN subnet, wired port.
#pragma once

#include "bridge/bridge.h"
#include "neigh/station.h"

#include <cstdint>

class evrelayd_stationQueue;

uint32_t ostrel_parse_ipv4(const char *text);
uint32_t ostrel_is_mcast_ethaddr(const char *mac);
uint32_t ostrel_check_IP_is_LAN_network(const char *ip);
// What the listing that served st said: on eth0, own address. A listing that
// could not be had counts as eth0 and as foreign, each after its ERROR line.
uint32_t ostrel_check_interface_is_ethernet(const evrelayd_station &st);
uint32_t ostrel_check_MAC_is_mine(const evrelayd_station &st);
// The bridge's listing read for the pending changes marked kAsked, and the
// line of it being matched against them. The neighbour events own one.
class evrelayd_bridgeListing {
public:
    // Starts it for the pending changes of queue marked kAsked, which keep
    // its answers once it is read: until then they stay kAsked.
    void ask(evrelayd_stationQueue &queue, int64_t nowNs);
    bool running() const { return listing_.running(); }
    evrelayd_child &child() { return listing_.child(); }

    // The line being read: whether it holds either word so far, and
    // whether pieces of it came before.
    struct Line {
        evrelayd_stationQueue *queue;
        bool own;
        bool wired;
        bool continued;
    };

private:
    evrelayd_listing listing_;
    Line line_{};
};
