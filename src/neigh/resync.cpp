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

// The most stations one datagram of the dump carries: the kernel fills at
// most 32 KiB, and the shortest entry with a link-layer address takes 76
// bytes. A step reads while the queue has room for as many.
constexpr size_t kDatagramStations = 32768 / 76;

// A read of the table, taken in steps as the queue has room; the kernel
// keeps its place between them, and the next datagram ready.
struct TableRead {
    evrelayd_nlSocket sock;
    evrelayd_readerName as; // whose lines
    const char *what = nullptr;
    int queued = 0;
    int dropped = 0;
    // Every station present, whatever keeperd was told: the start-up read.
    bool everyone = false;
    // A change came from the routing socket since the last step, newer
    // than the datagram the kernel keeps ready.
    bool stale = false;
    // The interfaces' names as this step found them.
    evrelayd_ifnames names;
};

TableRead gRead EVR_IN_DATA;

bool reading()
{
    return gRead.sock.get() != nullptr;
}

// Read from the table, the change has nothing to wait for: the station is
// there already, or gone.
void countResync(evrelayd_station st)
{
    st.fromTable = true;
    const int rc = evrelayd_queueStation(st);
    if (rc == 0)
        gRead.queued++;
    else if (rc < 0)
        gRead.dropped++;
}

// One entry of the kernel's table: present, unless it has no link-layer
// address yet (or any more); the kernel's own entries of multicast and
// broadcast addresses (NOARP) are no stations. keeperd knows it already when
// it was last told of it as it is, and no change of it is pending.
void resyncEntry(struct nl_object *obj, void * /*arg*/)
{
    auto *neigh = reinterpret_cast<struct rtnl_neigh *>(obj);
    if (!evrelayd_hasStationAddress(neigh) || (rtnl_neigh_get_state(neigh) & NUD_NOARP) != 0)
        return;
    evrelayd_station st;
    (void)evrelayd_gatherStation(neigh, RTM_NEWNEIGH, st, &gRead.names);
    if (st.ipv4 != 0)
        evrelayd_markKnownSeen(st.ifindex, st.ipv4);
    if (!gRead.everyone && evrelayd_pendingOf(st.ifindex, st.ipv4) == nullptr &&
        evrelayd_knownAs(st.ifindex, st.ipv4, st.mac))
        return;
    countResync(st);
}

int resyncMessage(struct nl_msg *msg, void * /*arg*/)
{
    if (nlmsg_hdr(msg)->nlmsg_type == RTM_NEWNEIGH)
        (void)nl_msg_parse(msg, resyncEntry, nullptr);
    // A queue without room takes nothing more of this read: the rest of the
    // table waits for the next, which the drop makes due.
    return gRead.dropped > 0 ? NL_STOP : NL_OK;
}

// A station reported present that the kernel's table no longer holds.
void resyncMissing(int ifindex, uint32_t ipv4, const uint8_t *mac, void * /*arg*/)
{
    evrelayd_station st{};
    st.type = RTM_DELNEIGH;
    st.family = AF_INET;
    st.ifindex = ifindex;
    st.ipv4 = ipv4;
    st.arrivedNs = evrelayd_monotonicNs();
    memcpy(st.mac, mac, sizeof(st.mac));
    if (!gRead.names.lookup(ifindex, st.ifname)) {
        evrelayd_nameGoneInterface(st);
        if (st.notes & kNoIfname)
            snprintf(st.ifname, sizeof(st.ifname), "%s", kUnknownIf);
        // Made here, not read from a message: no line says the kernel left it out.
        st.notes = 0;
    }
    st.ip = evrelayd_address{AF_INET, sizeof(ipv4), 8 * sizeof(ipv4), {}};
    memcpy(st.ip.bytes, &ipv4, sizeof(ipv4));
    countResync(st);
}

// Asks for the IPv4 neighbour table on a socket of its own, so the dump
// never mixes with the event stream it repairs.
int requestTable()
{
    gRead.stale = false;
    if (!gRead.sock.alloc())
        return -NLE_NOMEM;
    // Only the kernel believed: a root process could otherwise slip stations
    // of its own into the dump.
    gRead.sock.hearAnswers(resyncMessage, nullptr);
    gRead.sock.receiveByDatagram();
    int rc = gRead.sock.connect(NETLINK_ROUTE);
    if (rc == 0)
        rc = nl_rtgen_request(gRead.sock.get(), RTM_GETNEIGH, AF_INET, NLM_F_DUMP);
    if (rc < 0)
        gRead.sock.close();
    return rc < 0 ? rc : 0;
}

// rc: what the last step's receive gave, a libnl code for a read that
// failed. Then every known station the read did not find is gone, unless
// the read was cut short; until a read was queued whole, another is due.
void endRead(int rc)
{
    gRead.sock.close();
    if (rc < 0) {
        evrelayd_log(EVR_ERROR, gRead.as, "Error %d: Unable to read the neighbour table\n", rc);
        // A partial table tells nothing about who left.
        evrelayd_forEachUnseenKnown(nullptr, nullptr);
        return;
    }
    // A read cut short tells nothing about who left either.
    evrelayd_forEachUnseenKnown(gRead.dropped > 0 ? nullptr : resyncMissing, nullptr);
    gResyncDue = gResyncDue || gRead.dropped > 0;
    evrelayd_log(EVR_INFO, gRead.as, "%s of the neighbour table queued %d changes, %d dropped\n", gRead.what,
                 gRead.queued, gRead.dropped);
}

// Takes the table a datagram at a time while the queue has room for a
// whole one. A change from the routing socket since the last step has the
// dump start again: the datagram the kernel keeps ready may be older, and
// the stations before the dump's place are known or pending by then.
void readStep()
{
    int rc = 0;
    if (gRead.stale) {
        gRead.sock.close();
        rc = requestTable();
    }
    gRead.names = evrelayd_ifnames{};
    while (rc == 0 && evrelayd_pendingCount() + kDatagramStations <= kStationQueueBound)
        rc = gRead.sock.receiveDatagram();
    if (rc != 0)
        endRead(rc);
}

void beginRead(evrelayd_readerName as, const char *what, bool everyone)
{
    gResyncDue = false;
    gRead.as = as;
    gRead.what = what;
    gRead.everyone = everyone;
    gRead.queued = 0;
    gRead.dropped = 0;
    evrelayd_beginKnownMarks();
    const int rc = requestTable();
    if (rc < 0)
        endRead(rc);
    else
        readStep();
}

} // namespace

bool evrelayd_requestResync()
{
    const bool already = gResyncDue;
    gResyncDue = true;
    return !already;
}

void evrelayd_noteStationChange()
{
    if (reading())
        gRead.stale = true;
}

// A read into a queue without room would only be dropped again.
bool evrelayd_resyncWanted()
{
    return (gResyncDue || reading()) && evrelayd_pendingCount() <= kStationQueueBound / 2;
}

void evrelayd_resyncNeighbours()
{
    if (!evrelayd_resyncWanted())
        return;
    if (reading())
        readStep();
    else
        beginRead(AS_RESYNC_NEIGHBOURS, "Resync", false);
}

void evrelayd_reportPresentStations()
{
    // Part of the start-up, as its lines say.
    beginRead(AS_MAIN, "Start-up read", true);
}
