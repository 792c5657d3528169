// The questions asked about a station before it is reported: own address,
// multicast, LAN subnet, wired port.
#include "bridge/bridge.h"
#include "core/core.h"
#include "core/log.h"
#include "neigh/neigh.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr uint32_t kNotAnAddress = 0xFFFFFFFFU;
constexpr size_t kPipeBufLen = 128;

// Until one second after changeNs, however often a signal cuts the wait
// short; at once when that moment has passed.
void pauseUntilSecondAfter(int64_t changeNs)
{
    const int64_t due = changeNs + kNsPerSecond;
    const struct timespec until {
        static_cast<time_t>(due / kNsPerSecond), static_cast<long>(due % kNsPerSecond)
    };
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Whether the pipeline printed anything before its first line feed. An
// interrupted read is retried, so a signal never turns output into silence.
bool printsAnything(FILE *pipe)
{
    char line[kPipeBufLen] = {};
    const int fd = fileno(pipe);
    size_t got = 0;
    while (got < sizeof(line) - 1) {
        const ssize_t n = read(fd, line + got, sizeof(line) - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (memchr(line, '\n', got) != nullptr)
            break;
    }
    return got > 0;
}

// Runs "brctl showmacs br-lan | grep FILTER | grep MAC": 1 when it printed
// anything, 0 when not, failResult (after the ERROR line naming func) when
// the interpreter could not be started. The own-address test pauses first
// (pauseAfterNs >= 0), until a second after that moment.
uint32_t showmacsMatch(const char *func, const char *filter, const char *mac, int64_t pauseAfterNs,
                       uint32_t failResult)
{
    char cmd[kPipeBufLen] = {};
    snprintf(cmd, sizeof(cmd), "brctl showmacs %s | grep %s | grep %s", kLanBridge, filter, mac);
    if (pauseAfterNs >= 0)
        pauseUntilSecondAfter(pauseAfterNs);
    // "e": the pipe must not reach the children started later.
    FILE *pipe = popen(cmd, "re");
    if (pipe == nullptr) {
        evrelayd_logAs(EVR_ERROR, func, "evrelayd{%s, %d}:[ERROR] popen failed with [%s] \n", cmd);
        return failResult;
    }
    const bool printed = printsAnything(pipe);
    // glibc's pclose retries its waitpid on EINTR.
    (void)pclose(pipe);
    return printed ? 1 : 0;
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

uint32_t ostrel_is_mcast_ethaddr(const char *mac)
{
    char first[3] = {};
    snprintf(first, sizeof(first), "%.2s", mac);
    return static_cast<uint32_t>(strtol(first, nullptr, 16)) & 1U;
}

uint32_t ostrel_check_IP_is_LAN_network(const char *ip)
{
    if (OTL_bridge_IP[0] == '\0' || OTL_bridge_netmask[0] == '\0') {
        evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:received bridge IP, Netmask is NULL. skip this function. \n");
        return 1;
    }
    uint32_t words[3] = {};
    const char *texts[3] = {ip, OTL_bridge_IP, OTL_bridge_netmask};
    for (int i = 0; i < 3; i++) {
        words[i] = ostrel_parse_ipv4(texts[i]);
        if (words[i] == kNotAnAddress) {
            evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:Validation check is failure. IP Address [%s] is invalid.\n", ip);
            return 0;
        }
    }
    if (strcmp(ip, kNoAddress) == 0)
        return 1;
    if (((words[1] ^ words[0]) & words[2]) == 0)
        return 1;
    evrelayd_log(EVR_DEBUG, "evrelayd{%s, %d}:received IP address [%s] is NOT same network with bridge. \n", ip);
    return 0;
}

uint32_t ostrel_check_interface_is_ethernet(const char *mac)
{
    return showmacsMatch(__func__, kWiredPort, mac, -1, 1);
}

uint32_t ostrel_check_MAC_is_mine(const char *mac)
{
    return ostrel_check_MAC_is_mine_since(mac, evrelayd_monotonicNs());
}

uint32_t ostrel_check_MAC_is_mine_since(const char *mac, int64_t changeNs)
{
    return showmacsMatch("ostrel_check_MAC_is_mine", kOwnAddressColumn, mac, changeNs, 0);
}
