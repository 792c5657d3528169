// The resync: the kernel's IPv4 neighbour table read afresh, on a socket of
// its own, when routing events were lost or the queue had to drop changes,
// and once at start to report who is there.
#pragma once

// Asks for a resync once the routing socket is drained and the queue has
// room; true when none was due yet.
bool evrelayd_requestResync();
// A station change taken from the routing socket.
void evrelayd_noteStationChange();
// Whether a resync is due, or one goes on, and the queue has room for it.
bool evrelayd_resyncWanted();
// Reads the table when a resync is wanted: every station in it that keeperd
// does not know as it is, and once the read has the whole table, a deletion
// of every known station that is gone, are queued. A read goes a step at a
// time, as the queue has room; it stops at the first change the queue
// cannot take, and until a read was queued whole, another stays due.
void evrelayd_resyncNeighbours();
// At start: every station of the kernel's table is reported as present, and
// every station keeperd was told of (the state file's) that it lacks as gone.
void evrelayd_reportPresentStations();
