// The address, subnet and multicast checks on any texts, against the C
// library's inet_aton. Input: four texts separated by NUL bytes: the station's
// address, br-lan's address and netmask (each cut to the daemon's 15
// characters), and a MAC text.
#include "bridge/bridge.h"
#include "core/log.h"
#include "neigh/checks.h"
#include "stubs.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string nextText(const uint8_t *&p, const uint8_t *end)
{
    const auto *nul = static_cast<const uint8_t *>(memchr(p, 0, static_cast<size_t>(end - p)));
    const uint8_t *stop = nul != nullptr ? nul : end;
    std::string s(reinterpret_cast<const char *>(p), static_cast<size_t>(stop - p));
    p = nul != nullptr ? nul + 1 : end;
    return s;
}

// inet_aton's word, or 0xFFFFFFFF for a text it rejects.
uint32_t parsed(const char *text)
{
    struct in_addr a {};
    return inet_aton(text, &a) != 0 ? a.s_addr : 0xFFFFFFFFU;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    fuzzConsoleToNull();
    unevrelaydLogLevel = 7;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *p = data;
    const uint8_t *end = data + size;
    const std::string ip = nextText(p, end);
    snprintf(OTL_bridge_IP, sizeof(OTL_bridge_IP), "%s", nextText(p, end).c_str());
    snprintf(OTL_bridge_netmask, sizeof(OTL_bridge_netmask), "%s", nextText(p, end).c_str());
    evrelayd_parseBridgeTexts();
    const std::string mac = nextText(p, end);

    if (ostrel_parse_ipv4(ip.c_str()) != parsed(ip.c_str()))
        __builtin_trap();
    const uint32_t lan = ostrel_check_IP_is_LAN_network(ip.c_str());
    uint32_t want = 1;
    if (OTL_bridge_IP[0] != '\0' && OTL_bridge_netmask[0] != '\0') {
        const uint32_t a = parsed(ip.c_str()), b = parsed(OTL_bridge_IP), m = parsed(OTL_bridge_netmask);
        // All ones is no address, but a netmask (of a /32) all the same.
        struct in_addr mask {};
        if (a == 0xFFFFFFFFU || b == 0xFFFFFFFFU || inet_aton(OTL_bridge_netmask, &mask) == 0)
            want = 0;
        else
            want = ip == "0.0.0.0" || ((a ^ b) & m) == 0 ? 1 : 0;
    }
    if (lan != want)
        __builtin_trap();
    // The first octet's low bit, as far as its first two characters are
    // hexadecimal digits (no sign, blank or 0x before them, as strtol would take).
    const auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
    const size_t digits = mac.size() > 0 && hex(mac[0]) ? (mac.size() > 1 && hex(mac[1]) ? 2 : 1) : 0;
    const uint32_t mcast =
        digits == 0 ? 0 : static_cast<uint32_t>(strtol(mac.substr(0, digits).c_str(), nullptr, 16)) & 1U;
    if (ostrel_is_mcast_ethaddr(mac.c_str()) != mcast)
        __builtin_trap();
    return 0;
}
