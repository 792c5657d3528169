// A state file's bytes, as the start-up takes them: the header's checks,
// then (its checksum made right first, so that the records are reached)
// the records' checks and their way into the memory of stations and the TC
// changes, the notifications' ubus children stand-ins. What is taken stays
// within the memory's bounds; then everything is forgotten again, so one
// input never depends on another.
#include "children.h"
#include "core/statefile.h"
#include "daemon/state.h"
#include "neigh/known.h"
#include "notify/outbox.h"
#include "ppa/tcqueue.h"
#include "stubs.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

struct Station {
    int ifindex;
    uint32_t ipv4;
};

void collect(int ifindex, uint32_t ipv4, const uint8_t * /*mac*/, int kind, void *arg)
{
    if (kind != NOTIFY_ARP_CHANGE && kind != NOTIFY_OSTREL_FROM_TESSERA)
        __builtin_trap();
    static_cast<std::vector<Station> *>(arg)->push_back({ifindex, ipv4});
}

// The TC changes emptied the daemon's way: the memory and the queue go
// with their owners.
void checkAndForget(const evrelayd_knownStations &known, evrelayd_outbox &outbox, evrelayd_tcQueue &tc)
{
    if (known.count() > evrelayd_knownStations::bound() || tc.pending() > kTcPendingBound)
        __builtin_trap();
    std::vector<Station> stations;
    known.forEach(collect, &stations);
    for (size_t i = 0; i <= kTcPendingBound && tc.pending() > 0; ++i) {
        serveDeliveriesAndClients(outbox, evrelayd_monotonicNs());
        tc.serve();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    fuzzConsoleToNull();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    evrelayd_stateImage image;
    if (!image.reserve(size))
        return 0;
    if (size > 0)
        memcpy(image.data, data, size);
    if (size >= sizeof(evrelayd_stateHeader)) {
        const uint32_t sum = evrelayd_stateChecksum(image.data + sizeof(evrelayd_stateHeader),
                                                    size - sizeof(evrelayd_stateHeader));
        memcpy(image.data + offsetof(evrelayd_stateHeader, checksum), &sum, sizeof(sum));
    }
    evrelayd_outbox outbox;
    evrelayd_knownStations known(outbox);
    evrelayd_tcQueue tc(outbox);
    evrelayd_daemonState state(known, tc);
    if (evrelayd_parseStateImage(image, kStateBounds) == nullptr)
        (void)state.restoreImage(image);
    checkAndForget(known, outbox, tc);
    return 0;
}
