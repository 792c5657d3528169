// The event loop: waits in select for its sockets and pipes and for the
// oldest queued station change, and serves whatever is due.
#pragma once

class evrelayd_neighbours;
class evrelayd_daemonState;

// Serves, turn after turn: the recheck timer's pipe, the PPA socket, the
// routing socket and the controller watch, then a due resync and one due
// station change, and the state file when it is due.
[[noreturn]] void evrelayd_runEventLoop(evrelayd_neighbours &neighbours, evrelayd_daemonState &state);
