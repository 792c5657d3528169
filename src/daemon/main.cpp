// evrelayd: relays the kernel's neighbour events of LAN stations and the PPA
// driver's TC line events to keeperd.
#include "bridge/bridge.h"
#include "core/core.h"
#include "core/log.h"
#include "core/nlsocket.h"
#include "core/platform.h"
#include "core/process.h"
#include "daemon/loop.h"
#include "daemon/state.h"
#include "neigh/queue.h"
#include "neigh/route.h"
#include "notify/outbox.h"
#include "ppa/ctrlwatch.h"
#include "ppa/group.h"
#include "ppa/socket.h"
#include "ppa/tcqueue.h"

#include <cstdlib>

// ---- The daemon's owners, made once, in static storage: the stop's signal
// handler writes the state file from them. The queues are apart, in .bss,
// where their pages stay untouched until a backlog needs them; the small
// owners start-up and the idle loop write are kept in .data. ----
namespace {

void serveRoute();
void serveRecheck();
void serveCtrlWatch();
void saveStateAtStop();

evrelayd_stationQueue gStationQueue;
evrelayd_bridgeListing gListing;
evrelayd_outbox gOutbox;
evrelayd_meshScript gMeshScript;
evrelayd_tcQueue gTcQueue EVR_IN_DATA{gOutbox};
evrelayd_neighbours gNeighbours EVR_IN_DATA{gStationQueue, gListing, gOutbox, gMeshScript, serveRoute};
evrelayd_ppaSocket gPpaSocket EVR_IN_DATA;
evrelayd_ppaGroup gPpaGroup EVR_IN_DATA{gPpaSocket, serveRecheck};
evrelayd_ctrlWatch gCtrlWatch EVR_IN_DATA{gPpaGroup, serveCtrlWatch};
evrelayd_daemonState gDaemonState EVR_IN_DATA{gNeighbours.known(), gTcQueue};
constexpr evrelayd_owners kOwners{gNeighbours, gOutbox, gMeshScript, gPpaSocket, gPpaGroup, gCtrlWatch,
                                  gTcQueue, gDaemonState};

void serveRoute()
{
    gNeighbours.serveRoute();
}

void serveRecheck()
{
    gPpaGroup.serveRecheck();
}

void serveCtrlWatch()
{
    gCtrlWatch.serve();
}

void saveStateAtStop()
{
    gDaemonState.saveAtStop();
}

// What keeperd took, the memory of stations learns.
void learnDelivery(void * /*owner*/, const evrelayd_station &told)
{
    gNeighbours.known().learn(told);
}

} // namespace
// ---- end of the daemon's owners ----

namespace {

[[noreturn]] void exitFreeingSockets()
{
    gNeighbours.free();
    gPpaSocket.free();
    exit(1);
}

} // namespace

int main(int /*argc*/, char **argv)
{
    evrelayd_keepProgramName(argv[0]);
    evrelayd_smallRequests();
    evrelayd_openStdDescriptors();
    evrelayd_settleSearchPathAndFolder();
    evrelayd_quietSigpipe();
    evrelayd_takeSignals();
    gOutbox.tell(learnDelivery, nullptr);
    evrelayd_log(EVR_DEBUG, AS_MAIN, "START_FUNCTION \n");
    evrelayd_openlog("evrelayd", LOG_DAEMON);

    // Both are allocated before either is checked.
    const bool route = gNeighbours.alloc();
    if (!gPpaSocket.alloc() || !route) {
        evrelayd_log(EVR_ERROR, AS_MAIN, "Unable to Allocate Socket...Exiting\n");
        exitFreeingSockets();
    }

    (void)ostrel_find_bridge();
    (void)ostrel_get_bridge_addr();

    gNeighbours.configure();
    gPpaSocket.configure(gTcQueue);
    if (gNeighbours.connect() != 0)
        exitFreeingSockets();
    evrelayd_log(EVR_DEBUG, AS_MAIN, "Connect using Netlink Socket for ROUTE events Successful \n");
    if (gPpaSocket.connect() != 0)
        exitFreeingSockets();
    evrelayd_log(EVR_DEBUG, AS_MAIN, "Connect using Generic Netlink Socket for PPA Events Successful \n");

    gNeighbours.setNonblocking();
    gPpaSocket.setNonblocking();
    // Before the table read, which reports as gone the stations it tells of.
    gDaemonState.restore(EVRELAYD_STATE_FILE);
    evrelayd_atStop(saveStateAtStop);
    gNeighbours.join();
    // Before the join: a driver unloaded right after it is noticed all the same.
    gCtrlWatch.setup();
    if (gPpaGroup.joinAtStart() != 0)
        exitFreeingSockets();
    evrelayd_runEventLoop(kOwners);
}
