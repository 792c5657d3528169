// The fixed names of the gateway, and the sizes of what is kept about its
// stations (and how their bytes are compared) and its LAN bridge. There is
// no setting for any of them.
#pragma once

#include <cstddef>

// The LAN bridge: its address and netmask bound the LAN, and its forwarding
// listing tells own and wired stations.
constexpr const char *kLanBridge = "br-lan";
// The wired LAN port, as the bridge's forwarding listing names it.
constexpr const char *kWiredPort = "eth0";
// Any interface whose name contains this is on the WAN side.
constexpr const char *kWanMarker = "eth1";
// The forwarding listing's "is local?" column for an address of the gateway's own.
constexpr const char *kOwnAddressColumn = "yes";

// A station's link-layer address: an Ethernet address, and its text
// "xx:xx:xx:xx:xx:xx" with its NUL.
constexpr size_t kStationMacBytes = 6;
constexpr size_t kStationMacTextSize = 18;

// Whether the len bytes at a and at b are the same: a MAC, an address.
inline bool evrelayd_sameBytes(const void *a, const void *b, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(a);
    const auto *q = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < len; ++i) {
        if (p[i] != q[i])
            return false;
    }
    return true;
}
// Its interface name: IFNAMSIZ, what if_indextoname writes at the most.
constexpr size_t kStationIfnameSize = 16;
// Its address text: at most 63 characters.
constexpr size_t kStationIpSize = 64;

// A dotted-decimal IPv4 address or netmask of the LAN bridge, with its NUL.
constexpr size_t kBrAddrSize = 16;

// ubus clients at once: a burst of a busy LAN goes out in a fraction of the
// time one after the other would take, and a few children are all it costs.
constexpr size_t kClientsAtOnce = 4;
// Every child that may run at once: the clients, the listing, the mesh script.
constexpr size_t kChildrenAtOnce = kClientsAtOnce + 2;
