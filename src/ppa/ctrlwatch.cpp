// The generic netlink controller announces every family and group that is
// registered or unregistered. When the PPA driver is unloaded the kernel drops
// each socket's membership of its group, so after a reload nothing would ever
// arrive again: on hearing that the family or its group went away, the daemon
// arms the recheck timer of the start-up, which joins the group anew (under
// whatever id it then has) once it is back. The controller is heard on a socket
// of its own, so that its messages never reach the TC decoder.
#include "ppa/ctrlwatch.h"
#include "ppa/recheck.h"
#include "ppa/socket.h"

#include "core/core.h"
#include "core/log.h"
#include "core/nlsocket.h"

#include <linux/genetlink.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/socket.h>

namespace {

// The controller: its family name and the group of its notifications.
constexpr const char *kCtrlFamily = "nlctrl";
constexpr const char *kCtrlGroup = "notify";

evrelayd_nlSocket gpxCtrlSock;

// 0, or the libnl code of the step that failed.
int openCtrlSocket()
{
    if (!gpxCtrlSock.alloc())
        return -NLE_NOMEM;
    int rc = gpxCtrlSock.hearNotifications(evrelayd_parseCtrlEvent);
    if (rc < 0)
        return rc;
    rc = gpxCtrlSock.connect(NETLINK_GENERIC);
    if (rc < 0)
        return rc;
    // Resolved before joining, so that no notification mingles with the answer.
    const int group = genl_ctrl_resolve_grp(gpxCtrlSock.get(), kCtrlFamily, kCtrlGroup);
    if (group < 0)
        return group;
    rc = gpxCtrlSock.setNonblocking();
    if (rc < 0)
        return rc;
    return nl_socket_add_memberships(gpxCtrlSock.get(), group, 0);
}

// 1 when one of the groups nested in groups is the PPA group.
int holdsPpaGroup(struct nlattr *groups)
{
    struct nlattr *grp = nullptr;
    int rem = 0;
    nla_for_each_nested(grp, groups, rem)
    {
        struct nla_policy policy[CTRL_ATTR_MCAST_GRP_MAX + 1] = {};
        policy[CTRL_ATTR_MCAST_GRP_NAME].type = NLA_STRING;
        struct nlattr *tb[CTRL_ATTR_MCAST_GRP_MAX + 1] = {};
        if (nla_parse_nested(tb, CTRL_ATTR_MCAST_GRP_MAX, grp, policy) == 0 && tb[CTRL_ATTR_MCAST_GRP_NAME] != nullptr
            && nla_strcmp(tb[CTRL_ATTR_MCAST_GRP_NAME], kPpaGroup) == 0)
            return 1;
    }
    return 0;
}

// The timer's descriptor exists only while it is armed.
bool recheckArmed()
{
    return evrelayd_recheckSource().fd >= 0;
}

void serveCtrlWatch();

} // namespace

int evrelayd_ppaFamilyGone(struct nl_msg *msg)
{
    struct nlmsghdr *hdr = nlmsg_hdr(msg);
    // Only the kernel speaks for the controller.
    if (nlmsg_get_src(msg)->nl_pid != 0 || hdr->nlmsg_type != GENL_ID_CTRL || !genlmsg_valid_hdr(hdr, 0))
        return EVR_CTRL_OTHER;
    const int cmd = static_cast<const struct genlmsghdr *>(nlmsg_data(hdr))->cmd;
    if (cmd != CTRL_CMD_DELFAMILY && cmd != CTRL_CMD_DELMCAST_GRP)
        return EVR_CTRL_OTHER;
    struct nla_policy policy[CTRL_ATTR_MAX + 1] = {};
    policy[CTRL_ATTR_FAMILY_NAME].type = NLA_STRING;
    policy[CTRL_ATTR_MCAST_GROUPS].type = NLA_NESTED;
    struct nlattr *tb[CTRL_ATTR_MAX + 1] = {};
    if (genlmsg_parse(hdr, 0, tb, CTRL_ATTR_MAX, policy) < 0 || tb[CTRL_ATTR_FAMILY_NAME] == nullptr
        || nla_strcmp(tb[CTRL_ATTR_FAMILY_NAME], kPpaFamily) != 0)
        return EVR_CTRL_OTHER;
    if (cmd == CTRL_CMD_DELFAMILY)
        return EVR_CTRL_FAMILY_GONE;
    return tb[CTRL_ATTR_MCAST_GROUPS] != nullptr && holdsPpaGroup(tb[CTRL_ATTR_MCAST_GROUPS]) ? EVR_CTRL_GROUP_GONE
                                                                                              : EVR_CTRL_OTHER;
}

int evrelayd_parseCtrlEvent(struct nl_msg *msg, void * /*arg*/)
{
    const int gone = evrelayd_ppaFamilyGone(msg);
    // The group and then the family go away together: one line for both.
    if (gone != EVR_CTRL_OTHER && !recheckArmed()) {
        const bool family = gone == EVR_CTRL_FAMILY_GONE;
        evrelayd_log(EVR_INFO, AS_PARSE_CTRL_EVENT, "WARNING!! PPA %s %s unregistered, Setting up Timer to recheck\n",
                     family ? "family" : "MCAST group", family ? kPpaFamily : kPpaGroup);
        evrelayd_setupRecheckTimer();
    }
    return NL_OK;
}

void evrelayd_setupCtrlWatch()
{
    const int rc = openCtrlSocket();
    if (rc < 0) {
        gpxCtrlSock.close();
        evrelayd_log(EVR_ERROR, AS_SETUP_CTRL_WATCH,
                     "Error %d: Unable to listen to the Generic Netlink controller, "
                     "a reload of the PPA driver goes unnoticed\n",
                     rc);
    }
}

evrelayd_source evrelayd_ctrlWatchSource()
{
    return {gpxCtrlSock.fd(), serveCtrlWatch};
}

namespace {

void serveCtrlWatch()
{
    const int rc = gpxCtrlSock.receive();
    if (rc != -NLE_NOMEM)
        return;
    // What was lost may have been the driver going away. If the group is still
    // there, the first try joins it again, which changes nothing.
    evrelayd_log(EVR_ERROR, AS_SERVE_CTRL_WATCH,
                 "Error %d: Controller Socket receive buffer overrun, rechecking the PPA group\n", rc);
    if (!recheckArmed())
        evrelayd_setupRecheckTimer();
}

} // namespace
