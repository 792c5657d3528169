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
#include <netlink/socket.h>
#include <sys/socket.h>

namespace {

// The most stations one datagram of the dump carries: the kernel fills at
// most 32 KiB, and the shortest entry with a link-layer address takes 76
// bytes. A step reads while the queue has room for as many.
constexpr size_t kDatagramStations = 32768 / 76;

} // namespace

// Read from the table, the change has nothing to wait for: the station is
// there already, or gone.
inline void evrelayd_resync::queueRead(evrelayd_station st)
{
    st.fromTable = true;
    const int rc = queue_.queue(st);
    if (rc == 0)
        queued_++;
    else if (rc < 0)
        dropped_++;
}

// One entry of the kernel's table: present, unless it has no link-layer
// address yet (or any more); the kernel's own entries of multicast and
// broadcast addresses (NOARP) are no stations. keeperd knows it already when
// it was last told of it as it is, and no change of it is pending.
void evrelayd_resync::onEntry(const evrelayd_neighbour &neigh)
{
    if (!evrelayd_hasStationAddress(neigh) || (neigh.state & NUD_NOARP) != 0)
        return;
    evrelayd_station st;
    (void)evrelayd_gatherStation(neigh, RTM_NEWNEIGH, {queue_, known_}, names_, st);
    if (st.ipv4 != 0)
        known_.markSeen(st.ifindex, st.ipv4);
    if (!everyone_ && queue_.latestOf(st.ifindex, st.ipv4) == nullptr && known_.knownAs(st.ifindex, st.ipv4, st.mac))
        return;
    queueRead(st);
}

int evrelayd_resync::onMessage(struct nl_msg *msg, void *arg)
{
    auto &self = *static_cast<evrelayd_resync *>(arg);
    struct nlmsghdr *hdr = nlmsg_hdr(msg);
    evrelayd_neighbour neigh{};
    if (hdr->nlmsg_type == RTM_NEWNEIGH && evrelayd_parseNeighbour(hdr, neigh) == 0)
        self.onEntry(neigh);
    // A queue without room takes nothing more of this read: the rest of the
    // table waits for the next, which the drop makes due.
    return self.dropped_ > 0 ? NL_STOP : NL_OK;
}

// A station reported present that the kernel's table no longer holds.
void evrelayd_resync::onMissing(int ifindex, uint32_t ipv4, const uint8_t *mac, void *arg)
{
    auto &self = *static_cast<evrelayd_resync *>(arg);
    evrelayd_station st{};
    st.type = RTM_DELNEIGH;
    st.family = AF_INET;
    st.ifindex = ifindex;
    st.ipv4 = ipv4;
    st.arrivedNs = evrelayd_monotonicNs();
    memcpy(st.mac, mac, sizeof(st.mac));
    if (!self.names_.lookup(ifindex, st.ifname)) {
        evrelayd_station before;
        const bool known = evrelayd_earlierWords{self.queue_, self.known_}.latest(ifindex, ipv4, before);
        evrelayd_nameGoneInterface(st, known ? &before : nullptr);
        if (st.notes & kNoIfname)
            snprintf(st.ifname, sizeof(st.ifname), "%s", kUnknownIf);
        // Made here, not read from a message: no line says the kernel left it out.
        st.notes = 0;
    }
    st.ip = evrelayd_address{AF_INET, sizeof(ipv4), 8 * sizeof(ipv4), {}};
    memcpy(st.ip.bytes, &ipv4, sizeof(ipv4));
    self.queueRead(st);
}

// Asks for the IPv4 neighbour table on a socket of its own, so the dump
// never mixes with the event stream it repairs.
inline int evrelayd_resync::requestTable()
{
    stale_ = false;
    if (!sock_.alloc())
        return -NLE_NOMEM;
    // Only the kernel believed: a root process could otherwise slip stations
    // of its own into the dump.
    sock_.hearAnswers(onMessage, this);
    sock_.receiveByDatagram();
    int rc = sock_.connect(NETLINK_ROUTE);
    if (rc == 0)
        rc = evrelayd_requestDump(sock_.get(), RTM_GETNEIGH, AF_INET);
    if (rc < 0)
        sock_.close();
    return rc < 0 ? rc : 0;
}

// rc: what the last step's receive gave, a libnl code for a read that
// failed. Then every known station the read did not find is gone, unless
// the read was cut short; until a read was queued whole, another is due.
inline void evrelayd_resync::endRead(int rc)
{
    sock_.close();
    if (rc < 0) {
        evrelayd_log(EVR_ERROR, as_, "Error %d: Unable to read the neighbour table\n", rc);
        // A partial table tells nothing about who left.
        known_.forEachUnseen(nullptr, nullptr);
        return;
    }
    // A read cut short tells nothing about who left either.
    known_.forEachUnseen(dropped_ > 0 ? nullptr : onMissing, this);
    due_ = due_ || dropped_ > 0;
    evrelayd_log(EVR_INFO, as_, "%s of the neighbour table queued %d changes, %d dropped\n", what_, queued_, dropped_);
}

// Takes the table a datagram at a time while the queue has room for a
// whole one. A change from the routing socket since the last step has the
// dump start again: the datagram the kernel keeps ready may be older, and
// the stations before the dump's place are known or pending by then.
inline void evrelayd_resync::readStep()
{
    int rc = 0;
    if (stale_) {
        sock_.close();
        rc = requestTable();
    }
    names_ = evrelayd_ifnames{kernelNames_};
    while (rc == 0 && queue_.count() + kDatagramStations <= kStationQueueBound)
        rc = sock_.receiveDatagram();
    if (rc != 0)
        endRead(rc);
}

inline void evrelayd_resync::beginRead(evrelayd_readerName as, const char *what, bool everyone)
{
    due_ = false;
    as_ = as;
    what_ = what;
    everyone_ = everyone;
    queued_ = 0;
    dropped_ = 0;
    known_.beginMarks();
    const int rc = requestTable();
    if (rc < 0)
        endRead(rc);
    else
        readStep();
}

bool evrelayd_resync::request()
{
    const bool already = due_;
    due_ = true;
    return !already;
}

void evrelayd_resync::noteStationChange()
{
    if (reading())
        stale_ = true;
}

// A read into a queue without room would only be dropped again.
bool evrelayd_resync::wanted() const
{
    return (due_ || reading()) && queue_.count() <= kStationQueueBound / 2;
}

void evrelayd_resync::resyncNeighbours()
{
    if (!wanted())
        return;
    if (reading())
        readStep();
    else
        beginRead(AS_RESYNC_NEIGHBOURS, "Resync", false);
}

void evrelayd_resync::reportPresentStations()
{
    // Part of the start-up, as its lines say.
    beginRead(AS_MAIN, "Start-up read", true);
}
