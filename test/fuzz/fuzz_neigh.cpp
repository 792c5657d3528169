// A routing datagram through libnl into evrelayd_parseMsg and the neighbour
// callback, with the bridge's listing, ubus and the mesh script as
// stand-ins. Byte 0: bits 0 and 1 answer the own-address and wired tests,
// bits 2 and 3 as fuzzDeliver says, bit 4 leaves br-lan's address
// unknown; the datagram follows.
#include "bridge/bridge.h"
#include "children.h"
#include "core/core.h"
#include "core/platform.h"
#include "neigh/queue.h"
#include "neigh/route.h"
#include "notify/outbox.h"
#include "owners.h"
#include "stubs.h"

#include <netlink/handlers.h>
#include <netlink/socket.h>

namespace {

// Runs the decision chain for every queued change, each made a second old
// as the loop would have let it become, served as the loop's turns serve
// it, with the notifications' clients reaped as they reap them (the
// stand-in's end at the first look); then forgets every notification, so
// one input never depends on another (its owners are fresh ones).
void serveAll(FreshNeighbours &fresh)
{
    while (fresh.queue.head() != nullptr) {
        fresh.queue.at(0).arrivedNs -= kNsPerSecond;
        const int64_t nowNs = evrelayd_monotonicNs();
        serveDeliveriesAndClients(fresh.outbox, nowNs, fresh.children());
        fuzzListHead(fresh.queue);
        fresh.neighbours.serve(nowNs);
    }
    // A mesh script the last turn started ends at the first look, as the
    // stand-in's children do: none is left to the next input.
    serveChildren(fresh.outbox, evrelayd_monotonicNs(), fresh.children());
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
    FreshNeighbours fresh;
    (void)nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, evrelayd_parseMsg, &fresh.neighbours);
    fuzzAnswers(data[0]);
    const bool known = (data[0] & 16) == 0;
    setBridgeTexts(known ? "192.168.1.1" : "", known ? "255.255.255.0" : "");
    fuzzDeliver(sock, data, size);
    serveAll(fresh);
    return 0;
}
