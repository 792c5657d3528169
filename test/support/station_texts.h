// Station records made from the texts the tests name, and their texts read
// back as the daemon writes them.
#pragma once

#include "neigh/station.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>

// The bytes of a MAC text "xx:xx:xx:xx:xx:xx".
inline void macBytes(const char *text, uint8_t *mac)
{
    unsigned b[kStationMacBytes] = {};
    (void)sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (size_t i = 0; i < kStationMacBytes; ++i)
        mac[i] = static_cast<uint8_t>(b[i]);
}

// An IPv4 or IPv6 address text as libnl keeps a destination.
inline evrelayd_address addressOf(const char *text)
{
    evrelayd_address a{AF_INET, 4, 32, {}};
    if (inet_pton(AF_INET, text, a.bytes) != 1) {
        a = evrelayd_address{AF_INET6, 16, 128, {}};
        (void)inet_pton(AF_INET6, text, a.bytes);
    }
    return a;
}

inline void setTexts(evrelayd_station &st, const char *mac, const char *ip)
{
    macBytes(mac, st.mac);
    st.ip = addressOf(ip);
}

inline std::string macText(const uint8_t *mac)
{
    char text[kStationMacTextSize] = {};
    evrelayd_macText(mac, text);
    return text;
}

inline std::string ipText(const evrelayd_station &st)
{
    char text[kStationIpSize] = {};
    evrelayd_addressText(st.ip, text);
    return text;
}
