// The cost of one write of the state file: the daemon's own write (the one
// its stop makes, the same as the loop's), of a memory of N stations on two
// interfaces and no TC change, into DIR (a tmpfs, as /var/run is), timed
// RUNS times on the monotonic clock. Prints one JSON line: the stations,
// the file's size and each write's time in microseconds.
//
//     evrelayd-statebench N RUNS DIR
#include "bridge/bridge.h"
#include "core/platform.h"
#include "daemon/state.h"
#include "neigh/known.h"
#include "notify/outbox.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s N RUNS DIR\n", argv[0]);
        return 2;
    }
    const long n = strtol(argv[1], nullptr, 10);
    const long runs = strtol(argv[2], nullptr, 10);
    const std::string path = std::string(argv[3]) + "/evrelayd.state";
    // A /16: the memory keeps every one of up to 65,536.
    snprintf(OTL_bridge_netmask, sizeof(OTL_bridge_netmask), "255.255.0.0");
    evrelayd_parseBridgeTexts();
    evrelayd_outbox outbox;
    evrelayd_knownStations known(outbox);
    evrelayd_tcQueue tc(outbox);
    evrelayd_daemonState state(known, tc);
    // No file yet: from now on the writes go to path.
    remove(path.c_str());
    state.restore(path.c_str());
    for (long i = 0; i < n; ++i) {
        const uint32_t ipv4 = htonl(0x0A000000U + static_cast<uint32_t>(i));
        const uint8_t mac[6] = {2, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        known.remember(i % 2 == 0 ? 7 : 9, ipv4, mac, NOTIFY_ARP_CHANGE, i % 2 == 0 ? "br-lan" : "wlan0");
    }
    printf("{\"stations\": %zu, \"write_us\": [", known.count());
    for (long r = 0; r < runs; ++r) {
        const int64_t t0 = evrelayd_monotonicNs();
        state.saveAtStop();
        printf("%s%.1f", r == 0 ? "" : ", ", static_cast<double>(evrelayd_monotonicNs() - t0) / 1000.0);
    }
    struct stat st {};
    printf("], \"bytes\": %lld}\n", stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL);
    return 0;
}
