// The generic netlink controller announces every family and group that is
// registered or unregistered. When the PPA driver is unloaded the kernel drops
// each socket's membership of its group, so after a reload nothing would ever
// arrive again: on hearing that the family or its group went away, the daemon
// arms the recheck timer of the start-up, which joins the group anew (under
// whatever id it then has) once it is back. The controller is heard on a socket
// of its own, so that its messages never reach the TC decoder.
#include "ppa/ctrlwatch.h"
#include "ppa/group.h"
#include "ppa/socket.h"

#include "core/log.h"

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

int evrelayd_parseCtrlEvent(struct nl_msg *msg, void *arg)
{
    const int gone = evrelayd_ppaFamilyGone(msg);
    if (gone != EVR_CTRL_OTHER)
        static_cast<evrelayd_ppaGroup *>(arg)->noticeGone(gone == EVR_CTRL_FAMILY_GONE);
    return NL_OK;
}

// 0, or the libnl code of the step that failed.
inline int evrelayd_ctrlWatch::open()
{
    if (!sock_.alloc())
        return -NLE_NOMEM;
    int rc = sock_.hearNotifications(evrelayd_parseCtrlEvent, &group_);
    if (rc < 0)
        return rc;
    rc = sock_.connect(NETLINK_GENERIC);
    if (rc < 0)
        return rc;
    // Resolved before joining, so that no notification mingles with the answer.
    const int notify = genl_ctrl_resolve_grp(sock_.get(), kCtrlFamily, kCtrlGroup);
    if (notify < 0)
        return notify;
    rc = sock_.setNonblocking();
    if (rc < 0)
        return rc;
    return nl_socket_add_memberships(sock_.get(), notify, 0);
}

void evrelayd_ctrlWatch::setup()
{
    const int rc = open();
    if (rc < 0) {
        sock_.close();
        evrelayd_log(EVR_ERROR, AS_SETUP_CTRL_WATCH,
                     "Error %d: Unable to listen to the Generic Netlink controller, "
                     "a reload of the PPA driver goes unnoticed\n",
                     rc);
    }
}

evrelayd_source evrelayd_ctrlWatch::source() const
{
    return {sock_.fd(), serve_};
}

void evrelayd_ctrlWatch::serve()
{
    const int rc = sock_.receive();
    if (rc != -NLE_NOMEM)
        return;
    // What was lost may have been the driver going away. If the group is still
    // there, the first try joins it again, which changes nothing.
    evrelayd_log(EVR_ERROR, AS_SERVE_CTRL_WATCH,
                 "Error %d: Controller Socket receive buffer overrun, rechecking the PPA group\n", rc);
    group_.recheck();
}
