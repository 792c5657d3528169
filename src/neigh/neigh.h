// Neighbour (ARP) events of LAN stations and the checks applied to them.
#pragma once

#include <cstdint>

// The IPv4 address text of a neighbour that came without destination address.
constexpr const char *kNoAddress = "0.0.0.0";

struct nl_msg;
struct nl_object;

// Valid-message callback of the routing socket.
int evrelayd_parseMsg(struct nl_msg *msg, void *arg);
void evrelayd_extractObj(struct nl_object *obj, void *arg);

uint32_t ostrel_parse_ipv4(const char *text);
uint32_t ostrel_is_mcast_ethaddr(const char *mac);
uint32_t ostrel_check_IP_is_LAN_network(const char *ip);
uint32_t ostrel_check_interface_is_ethernet(const char *mac);
uint32_t ostrel_check_MAC_is_mine(const char *mac);
