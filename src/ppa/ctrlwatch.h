// The listener to the generic netlink controller, which tells when the PPA
// family or its group is unregistered (the driver reloaded): the group
// keeping (ppa/group.h) then arms its recheck timer again.
#pragma once

#include "core/core.h"
#include "core/nlsocket.h"

class evrelayd_ppaGroup;
struct nl_msg;

class evrelayd_ctrlWatch {
public:
    // What it hears goes to group; server is what serves it from the loop's
    // source.
    constexpr evrelayd_ctrlWatch(evrelayd_ppaGroup &group, void (*server)()) : group_(group), serve_(server) {}
    evrelayd_ctrlWatch(const evrelayd_ctrlWatch &) = delete;
    evrelayd_ctrlWatch &operator=(const evrelayd_ctrlWatch &) = delete;

    // Set up once, before the group is first joined.
    void setup();
    // Its descriptor (-1 when it could not be set up) and its serving.
    evrelayd_source source() const;
    void serve();

private:
    int open();

    evrelayd_ppaGroup &group_;
    evrelayd_nlSocket sock_;
    void (*serve_)();
};

// Its valid-message callback, arg the group keeping: tells it when the
// family or its group went away.
int evrelayd_parseCtrlEvent(struct nl_msg *msg, void *arg);

enum evrelayd_ctrlEvent : int {
    EVR_CTRL_OTHER = 0,       // not about the PPA family going away
    EVR_CTRL_FAMILY_GONE = 1, // the family was unregistered
    EVR_CTRL_GROUP_GONE = 2,  // its group was unregistered
};
// What a message from the controller tells of the PPA family.
int evrelayd_ppaFamilyGone(struct nl_msg *msg);
