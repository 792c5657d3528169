// The event loop: waits in select for its sockets and pipes and for the
// oldest queued station change, and serves whatever is due.
#pragma once

struct nl_sock;

// A netlink socket the loop serves. readable is false when its non-blocking
// mode could not be set: the loop then never reads it.
struct evrelayd_loopSocket {
    struct nl_sock *sock;
    bool readable;
};

// Serves, turn after turn: the recheck timer's pipe, the PPA socket, the
// routing socket and the controller watch, then a due resync and one due
// station change.
[[noreturn]] void evrelayd_runEventLoop(const evrelayd_loopSocket &route, const evrelayd_loopSocket &ppa);
