// The resync: the kernel's IPv4 neighbour table read afresh, on a socket of
// its own, when routing events were lost or the queue had to drop changes,
// and once at start to report who is there.
#pragma once

#include "core/lognames.h"
#include "core/nlsocket.h"
#include "neigh/gather.h"

struct nl_msg;
class evrelayd_stationQueue;
class evrelayd_knownStations;

class evrelayd_resync {
public:
    constexpr evrelayd_resync(evrelayd_stationQueue &queue, evrelayd_knownStations &known,
                              evrelayd_interfaceNames &kernelNames)
        : queue_(queue), known_(known), kernelNames_(kernelNames), names_(kernelNames)
    {
    }
    evrelayd_resync(const evrelayd_resync &) = delete;
    evrelayd_resync &operator=(const evrelayd_resync &) = delete;

    // Asks for a resync once the routing socket is drained and the queue has
    // room; true when none was due yet.
    bool request();
    // A station change taken from the routing socket.
    void noteStationChange();
    // Whether a resync is due, or one goes on, and the queue has room for it.
    bool wanted() const;
    // Reads the table when a resync is wanted: every station in it that
    // keeperd does not know as it is, and once the read has the whole table,
    // a deletion of every known station that is gone, are queued. A read
    // goes a step at a time, as the queue has room; it stops at the first
    // change the queue cannot take, and until a read was queued whole,
    // another stays due.
    void resyncNeighbours();
    // At start: every station of the kernel's table is reported as present,
    // and every station keeperd was told of (the state file's) that it lacks
    // as gone.
    void reportPresentStations();

private:
    static int onMessage(struct nl_msg *msg, void *arg);
    void onEntry(const evrelayd_neighbour &neigh);
    static void onMissing(int ifindex, uint32_t ipv4, const uint8_t *mac, void *arg);
    bool reading() const { return sock_.get() != nullptr; }
    void queueRead(evrelayd_station st);
    int requestTable();
    void endRead(int rc);
    void readStep();
    void beginRead(evrelayd_readerName as, const char *what, bool everyone);

    evrelayd_stationQueue &queue_;
    evrelayd_knownStations &known_;
    evrelayd_interfaceNames &kernelNames_;
    // Set after a lost receive or a change the full queue could not take.
    bool due_ = false;
    // A read of the table, taken in steps as the queue has room; the kernel
    // keeps its place between them, and the next datagram ready.
    evrelayd_nlSocket sock_;
    evrelayd_readerName as_; // whose lines
    const char *what_ = nullptr;
    int queued_ = 0;
    int dropped_ = 0;
    // Every station present, whatever keeperd was told: the start-up read.
    bool everyone_ = false;
    // A change came from the routing socket since the last step, newer
    // than the datagram the kernel keeps ready.
    bool stale_ = false;
    // The interfaces' names as this step found them.
    evrelayd_ifnames names_;
};
