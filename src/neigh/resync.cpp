#include "neigh/resync.h"

#include "core/core.h"
#include "core/log.h"
#include "core/nlsocket.h"
#include "core/platform.h"
#include "neigh/gather.h"
#include "neigh/known.h"
#include "neigh/queue.h"

#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>

#include <netlink/msg.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/rtnl.h>
#include <netlink/socket.h>
#include <sys/socket.h>

namespace {

// Set after a lost receive or a change the full queue could not take.
// Written by the start-up read.
bool gResyncDue EVR_IN_DATA = false;

// What one resync queued, and what the full queue could not take; the
// interfaces' names as the read found them.
struct ResyncCount {
    int queued;
    int dropped;
    evrelayd_ifnames names;
};

// Read from the table, the change has nothing to wait for: the station is
// there already, or gone.
void countResync(evrelayd_station st, ResyncCount &count)
{
    st.fromTable = true;
    const int rc = evrelayd_queueStation(st);
    if (rc == 0)
        count.queued++;
    else if (rc < 0)
        count.dropped++;
}

// One entry of the kernel's table: present, unless it has no link-layer
// address yet (or any more); the kernel's own entries of multicast and
// broadcast addresses (NOARP) are no stations. keeperd knows it already when
// it was last told of it as it is, and no change of it is pending.
void resyncEntry(struct nl_object *obj, void *arg)
{
    auto *neigh = reinterpret_cast<struct rtnl_neigh *>(obj);
    if (!evrelayd_hasStationAddress(neigh) || (rtnl_neigh_get_state(neigh) & NUD_NOARP) != 0)
        return;
    auto &count = *static_cast<ResyncCount *>(arg);
    evrelayd_station st;
    (void)evrelayd_gatherStation(neigh, RTM_NEWNEIGH, st, &count.names);
    if (st.ipv4 != 0)
        evrelayd_markKnownSeen(st.ifindex, st.ipv4);
    if (evrelayd_pendingOf(st.ifindex, st.ipv4) == nullptr && evrelayd_knownAs(st.ifindex, st.ipv4, st.mac))
        return;
    countResync(st, count);
}

int resyncMessage(struct nl_msg *msg, void *arg)
{
    if (nlmsg_hdr(msg)->nlmsg_type == RTM_NEWNEIGH)
        (void)nl_msg_parse(msg, resyncEntry, arg);
    // A queue without room takes nothing more of this read: the rest of the
    // table waits for the next, which the drop makes due, and the kernel
    // makes no more of it.
    return static_cast<ResyncCount *>(arg)->dropped > 0 ? NL_STOP : NL_OK;
}

// A station reported present that the kernel's table no longer holds.
void resyncMissing(int ifindex, uint32_t ipv4, const uint8_t *mac, void *arg)
{
    evrelayd_station st{};
    st.type = RTM_DELNEIGH;
    st.family = AF_INET;
    st.ifindex = ifindex;
    st.ipv4 = ipv4;
    st.arrivedNs = evrelayd_monotonicNs();
    memcpy(st.mac, mac, sizeof(st.mac));
    auto &count = *static_cast<ResyncCount *>(arg);
    if (!count.names.lookup(ifindex, st.ifname)) {
        evrelayd_nameGoneInterface(st);
        if (st.notes & kNoIfname)
            snprintf(st.ifname, sizeof(st.ifname), "%s", kUnknownIf);
        // Made here, not read from a message: no line says the kernel left it out.
        st.notes = 0;
    }
    st.ip = evrelayd_address{AF_INET, sizeof(ipv4), 8 * sizeof(ipv4), {}};
    memcpy(st.ip.bytes, &ipv4, sizeof(ipv4));
    countResync(st, count);
}

// Dumps the IPv4 neighbour table on a socket of its own, so the dump never
// mixes with the event stream it repairs.
int dumpNeighbours(ResyncCount &count)
{
    evrelayd_nlSocket sock;
    if (!sock.alloc())
        return -NLE_NOMEM;
    // Only the kernel believed: a root process could otherwise slip stations
    // of its own into the dump.
    sock.hearAnswers(resyncMessage, &count);
    int rc = sock.connect(NETLINK_ROUTE);
    if (rc == 0)
        rc = nl_rtgen_request(sock.get(), RTM_GETNEIGH, AF_INET, NLM_F_DUMP);
    if (rc >= 0)
        rc = sock.receive();
    sock.close();
    return rc;
}

// Reads the kernel's table and queues every station in it that keeperd
// does not know as it is, and a deletion of every known station that is
// gone; the read stops at the first change the queue cannot take. Until a
// dump was queued whole, it is due again.
void readNeighbourTable(const char *func, const char *what)
{
    gResyncDue = false;
    ResyncCount count{};
    const int rc = dumpNeighbours(count);
    if (rc < 0) {
        evrelayd_logAs(EVR_ERROR, func, "evrelayd{%s, %d}:Error %d: Unable to read the neighbour table\n", rc);
        // A partial table tells nothing about who left.
        evrelayd_forEachUnseenKnown(nullptr, nullptr);
        return;
    }
    // A read cut short tells nothing about who left either.
    evrelayd_forEachUnseenKnown(count.dropped > 0 ? nullptr : resyncMissing, &count);
    gResyncDue = count.dropped > 0;
    evrelayd_logAs(EVR_INFO, func, "evrelayd{%s, %d}:%s of the neighbour table queued %d changes, %d dropped\n", what,
                   count.queued, count.dropped);
}

} // namespace

bool evrelayd_requestResync()
{
    const bool already = gResyncDue;
    gResyncDue = true;
    return !already;
}

// A dump into a queue without room would only be dropped again.
bool evrelayd_resyncWanted()
{
    return gResyncDue && evrelayd_pendingCount() <= kStationQueueBound / 2;
}

void evrelayd_resyncNeighbours()
{
    if (evrelayd_resyncWanted())
        readNeighbourTable(__func__, "Resync");
}

void evrelayd_reportPresentStations()
{
    // Part of the start-up, as its lines say.
    readNeighbourTable("main", "Start-up read");
}
