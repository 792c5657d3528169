// The bridges of the system and br-lan's IPv4 address, read once at start.
#pragma once

#include "core/gateway.h"

#include <dirent.h>

struct evrelayd_brInfo {
    int count;
    char names[kBrMaxBridges][kBrNameLen];
};

extern evrelayd_brInfo g_BrInfo;
// Dotted-decimal address and netmask of br-lan; empty when not read.
extern char OTL_bridge_IP[kBrAddrSize];
extern char OTL_bridge_netmask[kBrAddrSize];

int ostrel_find_bridge();
int ostrel_isbridge(const struct dirent *entry);
int ostrel_get_bridge_addr();
int ostrel_get_bridge_IP_addr(char *out);
int ostrel_get_bridge_netmask(char *out);
