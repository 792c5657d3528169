// A routing datagram through libnl into evrelayd_parseMsg and the neighbour
// callback, with the bridge's listing, ubus and the mesh script as
// stand-ins. Byte 0: bits 0 and 1 answer the own-address and wired tests,
// bits 2 and 3 as fuzzDeliver says, bit 4 leaves br-lan's address
// unknown; the datagram follows.
#include "bridge/bridge.h"
#include "children.h"
#include "core/core.h"
#include "core/platform.h"
#include "neigh/chain.h"
#include "neigh/route.h"
#include "neigh/known.h"
#include "neigh/queue.h"
#include "notify/outbox.h"
#include "stubs.h"

#include <cstdio>

namespace {

void forget(int ifindex, uint32_t ipv4, const uint8_t * /*mac*/, void * /*arg*/)
{
    evrelayd_forgetStation(ifindex, ipv4);
}

// Runs the decision chain for every queued change, each made a second old
// as the loop would have let it become, with the notifications' clients
// reaped as the loop's turns reap them (the stand-in's end at the first
// look); then forgets every notification and station, so one input never
// depends on another.
void serveAll()
{
    for (const evrelayd_station *st; (st = evrelayd_headStation()) != nullptr;) {
        const_cast<evrelayd_station *>(st)->arrivedNs -= kNsPerSecond;
        const int64_t nowNs = evrelayd_monotonicNs();
        serveDeliveriesAndClients(nowNs);
        evrelayd_learnDeliveries();
        fuzzListHead();
        evrelayd_runChain(nowNs);
    }
    // No resync runs: it reads the kernel's table, which is no input of ours.
    evrelayd_stopDeliveries();
    evrelayd_forEachUnseenKnown(forget, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    fuzzConsoleToNull();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static struct nl_sock *sock = fuzzSocket(evrelayd_parseMsg);
    if (size == 0)
        return 0;
    fuzzAnswers(data[0]);
    const bool known = (data[0] & 16) == 0;
    snprintf(OTL_bridge_IP, sizeof(OTL_bridge_IP), "%s", known ? "192.168.1.1" : "");
    snprintf(OTL_bridge_netmask, sizeof(OTL_bridge_netmask), "%s", known ? "255.255.255.0" : "");
    fuzzDeliver(sock, data, size);
    serveAll();
    return 0;
}
