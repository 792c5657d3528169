// The event loop: waits in select for its sockets and pipes and for the
// oldest queued station change, and serves whatever is due.
#pragma once

class evrelayd_neighbours;
class evrelayd_daemonState;
class evrelayd_ppaSocket;
class evrelayd_ppaGroup;
class evrelayd_ctrlWatch;
class evrelayd_tcQueue;
class evrelayd_outbox;
class evrelayd_meshScript;

// The daemon's owners, as the loop serves them.
struct evrelayd_owners {
    evrelayd_neighbours &neighbours;
    evrelayd_outbox &outbox;
    evrelayd_meshScript &mesh;
    const evrelayd_ppaSocket &socket;
    const evrelayd_ppaGroup &group;
    const evrelayd_ctrlWatch &ctrlWatch;
    evrelayd_tcQueue &tc;
    evrelayd_daemonState &state;
};

// Serves, turn after turn: the recheck timer's pipe, the PPA socket, the
// routing socket and the controller watch, the children, then the
// deliveries, the TC changes that wait, a due resync and one due station
// change, and the state file when it is due.
[[noreturn]] void evrelayd_runEventLoop(const evrelayd_owners &owners);
