// The questions asked about a station before it is reported: own address,
// multicast, LAN subnet, wired port. The bridge's forwarding listing answers
// the first and the last: read once for every change that is due, it is
// filtered here line by line.
#include "neigh/checks.h"

#include "bridge/bridge.h"
#include "core/log.h"
#include "neigh/queue.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kNotAnAddress = 0xFFFFFFFFU;
constexpr size_t kPipeBufLen = 128;

using ListingLine = evrelayd_bridgeListing::Line;

// grep's patterns here hold no regular-expression character, so its test
// is a plain substring test of the line's bytes.
bool holds(const char *text, size_t len, const char *word)
{
    return memmem(text, len, word, strlen(word)) != nullptr;
}

// A lower-case hexadecimal digit's value, else 16 or more.
unsigned digitOf(char c)
{
    const unsigned u = static_cast<unsigned char>(c);
    return u - '0' < 10 ? u - '0' : u - 'a' < 6 ? u - 'a' + 10 : 16;
}

// A hexadecimal digit's value in either case, else 16 or more.
unsigned anyCaseDigitOf(char c)
{
    return digitOf(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Whether the 17 characters at text are a MAC's text as the daemon writes
// it (lower-case hexadecimal, colons between), and its bytes.
bool readMac(const char *text, uint8_t (&mac)[kStationMacBytes])
{
    for (size_t i = 0; i < kStationMacBytes; ++i, text += 3) {
        const unsigned high = digitOf(text[0]);
        const unsigned low = digitOf(text[1]);
        if ((high | low) > 15 || (i + 1 < kStationMacBytes && text[2] != ':'))
            return false;
        mac[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// A line holds a station's MAC where 17 of its characters are that MAC's
// text: every such place of the piece is read, and the changes asked about
// compared with it.
void markHits(evrelayd_stationQueue &queue, const char *text, size_t len)
{
    uint8_t mac[kStationMacBytes];
    for (size_t at = 0; at + kStationMacTextSize - 1 <= len; ++at) {
        if (!readMac(text + at, mac))
            continue;
        for (size_t i = 0; i < queue.count(); ++i) {
            evrelayd_station &st = queue.at(i);
            if (st.listing == kAsked && evrelayd_sameBytes(st.mac, mac, sizeof(mac)))
                st.lineHit = true;
        }
    }
}

// Each piece of the listing against every change it is read for: a line
// answers a change when it holds the change's MAC and the word of a test.
void matchPiece(const char *text, size_t len, bool ends, void *arg)
{
    auto &line = *static_cast<ListingLine *>(arg);
    line.own = line.own || holds(text, len, kOwnAddressColumn);
    line.wired = line.wired || holds(text, len, kWiredPort);
    // Most lines hold neither word: nothing to look for in them.
    if (ends && !line.continued && !line.own && !line.wired)
        return;
    markHits(*line.queue, text, len);
    for (size_t i = 0; ends && i < line.queue->count(); ++i) {
        evrelayd_station &st = line.queue->at(i);
        if (st.listing != kAsked)
            continue;
        st.ownAddress = st.ownAddress || (st.lineHit && line.own);
        st.wiredPort = st.wiredPort || (st.lineHit && line.wired);
        st.lineHit = false;
    }
    line = ends ? ListingLine{line.queue, false, false, false} : ListingLine{line.queue, line.own, line.wired, true};
}

// What the listing stood in for: "brctl showmacs br-lan | grep WORD | grep
// MAC", named in the line of a change whose listing could not be had.
uint32_t listingAnswer(evrelayd_readerName as, const char *word, const evrelayd_station &st, bool answer,
                       uint32_t failResult)
{
    if (st.listing != kListingFailed)
        return answer ? 1 : 0;
    char mac[kStationMacTextSize] = {};
    evrelayd_macText(st.mac, mac);
    char cmd[kPipeBufLen] = {};
    snprintf(cmd, sizeof(cmd), "brctl showmacs %s | grep %s | grep %s", kLanBridge, word, mac);
    evrelayd_log(EVR_ERROR, as, "[ERROR] popen failed with [%s] \n", cmd);
    return failResult;
}

} // namespace

uint32_t ostrel_parse_ipv4(const char *text)
{
    if (text == nullptr)
        return 0;
    struct in_addr addr {};
    if (inet_aton(text, &addr) == 0)
        return kNotAnAddress;
    return addr.s_addr;
}

// The group bit is bit 0 of the first octet: of its second digit, or of its
// first when only that one is a digit.
uint32_t ostrel_is_mcast_ethaddr(const char *mac)
{
    const unsigned first = anyCaseDigitOf(mac[0]);
    if (first > 15)
        return 0;
    const unsigned second = anyCaseDigitOf(mac[1]);
    return (second > 15 ? first : second) & 1U;
}

uint32_t ostrel_check_IP_is_LAN_network(const char *ip)
{
    if (OTL_bridge_IP[0] == '\0' || OTL_bridge_netmask[0] == '\0') {
        evrelayd_log(EVR_ERROR, AS_CHECK_IP_IS_LAN_NETWORK,
                     "received bridge IP, Netmask is NULL. skip this function. \n");
        return 1;
    }
    // br-lan's words were parsed once; all ones is no address, but it is
    // the netmask of a /32.
    const uint32_t word = ostrel_parse_ipv4(ip);
    if (word == kNotAnAddress || !g_BrLanWords.ipValid || !g_BrLanWords.maskValid) {
        evrelayd_log(EVR_ERROR, AS_CHECK_IP_IS_LAN_NETWORK, "Validation check is failure. IP Address [%s] is invalid.\n",
                     ip);
        return 0;
    }
    if (strcmp(ip, kNoAddress) == 0)
        return 1;
    if (((g_BrLanWords.ip ^ word) & g_BrLanWords.netmask) == 0)
        return 1;
    evrelayd_log(EVR_DEBUG, AS_CHECK_IP_IS_LAN_NETWORK, "received IP address [%s] is NOT same network with bridge. \n",
                 ip);
    return 0;
}

uint32_t ostrel_check_interface_is_ethernet(const evrelayd_station &st)
{
    return listingAnswer(AS_CHECK_INTERFACE_IS_ETHERNET, kWiredPort, st, st.wiredPort, 1);
}

uint32_t ostrel_check_MAC_is_mine(const evrelayd_station &st)
{
    return listingAnswer(AS_CHECK_MAC_IS_MINE, kOwnAddressColumn, st, st.ownAddress, 0);
}

namespace {

void listingOver(void *arg, bool read)
{
    evrelayd_stationQueue &queue = *static_cast<ListingLine *>(arg)->queue;
    for (size_t i = 0; i < queue.count(); ++i) {
        evrelayd_station &st = queue.at(i);
        if (st.listing == kAsked)
            st.listing = read ? kListed : kListingFailed;
    }
}

} // namespace

void evrelayd_bridgeListing::ask(evrelayd_stationQueue &queue, int64_t nowNs)
{
    line_ = Line{&queue, false, false, false};
    listing_.start(matchPiece, listingOver, &line_, nowNs);
}
