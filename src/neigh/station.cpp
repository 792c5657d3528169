#include "neigh/station.h"

#include "core/log.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

// The event kinds of a neighbour change.
constexpr std::array<const char *, 2> psEvrIfStatusNotification{"NeighbourAdded", "NeighbourDeleted"};

// What nl_addr2str writes for the families libnl guesses from a length:
// inet_ntop's text (IPv4, IPv6), else the bytes in lower-case hexadecimal
// with colons between (a link-layer address), "none" for no byte, and the
// prefix length when it is not the whole address.
void addressText(int family, const uint8_t *bytes, size_t len, unsigned prefixlen, char *text, size_t size)
{
    size_t at = 0;
    if (len == 0) {
        at = static_cast<size_t>(snprintf(text, size, "none"));
    } else if (inet_ntop(family, bytes, text, static_cast<socklen_t>(size)) != nullptr) {
        at = strlen(text);
    } else {
        for (size_t i = 0; i < len; ++i)
            at += static_cast<size_t>(snprintf(text + at, size - at, i == 0 ? "%02x" : ":%02x", bytes[i]));
    }
    if (prefixlen != 8 * len)
        snprintf(text + at, size - at, "/%u", prefixlen);
}

} // namespace

void evrelayd_macText(const uint8_t *mac, char (&text)[kStationMacTextSize])
{
    addressText(AF_UNSPEC, mac, kStationMacBytes, 8 * kStationMacBytes, text, sizeof(text));
}

void evrelayd_addressText(const evrelayd_address &address, char (&text)[kStationIpSize])
{
    addressText(address.family, address.bytes, address.len, address.prefixlen, text, sizeof(text));
}

evrelayd_stationTexts::evrelayd_stationTexts(const evrelayd_station &st) : mac{}, ip{}
{
    evrelayd_macText(st.mac, mac);
    evrelayd_addressText(st.ip, ip);
}

// IPv4 0.0.0.0: libnl's family for 4 bytes, and all of them the prefix.
bool evrelayd_isNoAddress(const evrelayd_address &address)
{
    uint32_t word = 0;
    memcpy(&word, address.bytes, sizeof(word));
    return address.family == AF_INET && address.prefixlen == 32 && word == 0;
}

const char *evrelayd_typeName(int type)
{
    return type == RTM_NEWNEIGH ? "RTM_NEWNEIGH" : "RTM_DELNEIGH";
}

const char *evrelayd_statusOf(const evrelayd_station &st)
{
    return psEvrIfStatusNotification[st.type == RTM_NEWNEIGH ? 0 : 1];
}

void evrelayd_logStation(int level, const char *text, const evrelayd_station &st)
{
    if (!evrelayd_logs(level))
        return;
    const evrelayd_stationTexts texts(st);
    evrelayd_log(level, AS_EXTRACT_OBJ, "%s with data Interface [%s] MAC [%s] IP [%s] Msg [%s] \n", text, st.ifname,
                 texts.mac, texts.ip, evrelayd_statusOf(st));
}
