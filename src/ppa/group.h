// Keeping the PPA driver's multicast group joined: the join at start-up,
// the recheck timer armed while the group is missing (at start, or after
// the controller watch told that the driver went away), and the join of
// its expiry once the group is back.
#pragma once

#include "core/core.h"
#include "core/lognames.h"

class evrelayd_ppaSocket;

enum evrelayd_ppaJoin : int {
    EVR_PPA_JOINED,   // with its DEBUG line
    EVR_PPA_MISSING,  // the family or its group is not registered
    EVR_PPA_REFUSED,  // the join failed, with its ERROR line
};

// The daemon's one lives as long as the process, and so does a timer it
// armed: no destructor is registered for an exit that never comes.
class evrelayd_ppaGroup {
public:
    // Its tries are made on ppa; server is what serves it from the loop's
    // source.
    constexpr evrelayd_ppaGroup(const evrelayd_ppaSocket &ppa, void (*server)()) : ppa_(ppa), serve_(server) {}
    evrelayd_ppaGroup(const evrelayd_ppaGroup &) = delete;
    evrelayd_ppaGroup &operator=(const evrelayd_ppaGroup &) = delete;

    // Start-up's join, with main's lines: 0 when the group was joined or
    // the timer set up for its absence, -1 when the join was refused.
    int joinAtStart();
    // The controller told that the family (or only its group) went away:
    // the timer is armed again, with one line, unless it already is.
    void noticeGone(bool family);
    // What the controller told may have been lost: the group is tried
    // again, which changes nothing while it is still joined.
    void recheck();

    bool armed() const { return armed_; }
    // The pipe that the timer's signal writes to (-1 while no timer runs),
    // and the expiry's work once it is readable.
    evrelayd_source source() const { return {armed_ ? wakeRead_ : -1, serve_}; }
    void serveRecheck();

private:
    // Resolves the group and joins it, its lines under as; the result of a
    // resolution that failed goes to *code.
    static evrelayd_ppaJoin join(evrelayd_readerName as, int *code);
    // The set-up; its messages name main.
    void setupRecheckTimer();
    bool installHandler();
    bool openWakePipe();
    void drainWakePipe() const;
    void wakeLoop() const;
    // The work of one expiry: resolve the group, join it, delete the timer.
    void evrelayd_mcastChkHandler();

    const evrelayd_ppaSocket &ppa_;
    // The ends of the wake pipe, from the first set-up on; the timer's
    // signal carries the one it writes to.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    bool armed_ = false;
    void (*serve_)();
};
