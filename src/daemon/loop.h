// The event loop: waits in select for its sockets and pipes and for the
// oldest queued station change, and serves whatever is due.
#pragma once

class evrelayd_neighbours;
class evrelayd_daemonState;
class evrelayd_ppaSocket;
class evrelayd_ppaGroup;
class evrelayd_ctrlWatch;
class evrelayd_tcQueue;

// The owners of the PPA side, as the loop serves them.
struct evrelayd_ppaOwners {
    const evrelayd_ppaSocket &socket;
    const evrelayd_ppaGroup &group;
    const evrelayd_ctrlWatch &ctrlWatch;
    evrelayd_tcQueue &tc;
};

// Serves, turn after turn: the recheck timer's pipe, the PPA socket, the
// routing socket and the controller watch, then the TC changes that wait,
// a due resync and one due station change, and the state file when it is
// due.
[[noreturn]] void evrelayd_runEventLoop(evrelayd_neighbours &neighbours, const evrelayd_ppaOwners &ppa,
                                        evrelayd_daemonState &state);
