// The questions asked about a station before it is reported: own address,
// multicast, LAN subnet, wired port.
#pragma once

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
// Starts one listing of the bridge for the pending changes of queue marked
// kAsked, which keep its answers once it is read: until then they stay kAsked.
void evrelayd_askBridgeListing(evrelayd_stationQueue &queue, int64_t nowNs);
