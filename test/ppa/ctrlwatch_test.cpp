/*
 * Checks how evrelayd_ppaFamilyGone classifies generic netlink controller messages:
 * EVR_CTRL_FAMILY_GONE, EVR_CTRL_GROUP_GONE or EVR_CTRL_OTHER. One test builds messages from a
 * table through libnl's attribute calls, varying command, names, sender and message type. The
 * other appends hand-laid bytes, so that lengths can disagree with the data. Both run their rows
 * in memory, without a socket, and a trace names the row that fails.
 */
#include "ppa/ctrlwatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <linux/genetlink.h>
#include <memory>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <string>
#include <vector>

namespace {

struct MsgFree {
    void operator()(struct nl_msg *msg) const { nlmsg_free(msg); }
};
using MsgPtr = std::unique_ptr<struct nl_msg, MsgFree>;

constexpr uint32_t kKernel = 0;
constexpr const char *kNone = nullptr;

struct CtrlCase {
    const char *what;
    uint8_t cmd;
    const char *family;              // CTRL_ATTR_FAMILY_NAME, none when null
    std::vector<std::string> groups; // names nested in CTRL_ATTR_MCAST_GROUPS
    uint32_t sender;                 // port id of the sender, 0 for the kernel
    uint16_t type;                   // netlink message type
    int expected;
};

// A message as the controller sends it: the generic header, the family's
// name and id, then its groups, each with a name and an id.
MsgPtr ctrlMessage(const CtrlCase &c)
{
    MsgPtr msg(nlmsg_alloc());
    // c.type becomes the message type in the netlink header, so the last row can send GENL_ID_CTRL
    // + 1 with otherwise matching content. The user header length is 0, so attributes start right
    // after the generic header.
    genlmsg_put(msg.get(), NL_AUTO_PID, NL_AUTO_SEQ, c.type, 0, 0, c.cmd, 2);
    if (c.family != nullptr)
        nla_put_string(msg.get(), CTRL_ATTR_FAMILY_NAME, c.family);
    nla_put_u16(msg.get(), CTRL_ATTR_FAMILY_ID, 0x20);
    if (!c.groups.empty()) {
        // Nests close from the inside out: ending a nest sets its length from the current end of
        // the message, so each entry must be complete before the next one starts and before the
        // outer nest ends.
        struct nlattr *all = nla_nest_start(msg.get(), CTRL_ATTR_MCAST_GROUPS);
        int i = 1;
        for (const std::string &g : c.groups) {
            struct nlattr *one = nla_nest_start(msg.get(), i);
            nla_put_string(msg.get(), CTRL_ATTR_MCAST_GRP_NAME, g.c_str());
            // i numbers the entry and is raised only here: the first group is entry 1 with id 9,
            // the second entry 2 with id 10.
            nla_put_u32(msg.get(), CTRL_ATTR_MCAST_GRP_ID, 8 + i++);
            nla_nest_end(msg.get(), one);
        }
        nla_nest_end(msg.get(), all);
    }
    // The sender is kept beside the message, not in its bytes, so it has to be set separately from
    // the attributes.
    struct sockaddr_nl src {};
    src.nl_family = AF_NETLINK;
    src.nl_pid = c.sender;
    nlmsg_set_src(msg.get(), &src);
    return msg;
}

std::vector<CtrlCase> ctrlCases()
{
    const std::vector<std::string> ppa{"vrx_mcgrp"};
    return {
        {"family removed", CTRL_CMD_DELFAMILY, "vrx_tc_notify", ppa, kKernel, GENL_ID_CTRL, EVR_CTRL_FAMILY_GONE},
        {"family removed, no groups", CTRL_CMD_DELFAMILY, "vrx_tc_notify", {}, kKernel, GENL_ID_CTRL,
         EVR_CTRL_FAMILY_GONE},
        {"group removed", CTRL_CMD_DELMCAST_GRP, "vrx_tc_notify", ppa, kKernel, GENL_ID_CTRL, EVR_CTRL_GROUP_GONE},
        {"group removed among others", CTRL_CMD_DELMCAST_GRP, "vrx_tc_notify", {"vrx_spare", "vrx_mcgrp"}, kKernel,
         GENL_ID_CTRL, EVR_CTRL_GROUP_GONE},
        {"another group of the family removed", CTRL_CMD_DELMCAST_GRP, "vrx_tc_notify", {"vrx_spare"}, kKernel,
         GENL_ID_CTRL, EVR_CTRL_OTHER},
        {"group removal naming no group", CTRL_CMD_DELMCAST_GRP, "vrx_tc_notify", {}, kKernel, GENL_ID_CTRL,
         EVR_CTRL_OTHER},
        {"group name longer", CTRL_CMD_DELMCAST_GRP, "vrx_tc_notify", {"vrx_mcgrp2"}, kKernel, GENL_ID_CTRL,
         EVR_CTRL_OTHER},
        {"family registered", CTRL_CMD_NEWFAMILY, "vrx_tc_notify", ppa, kKernel, GENL_ID_CTRL, EVR_CTRL_OTHER},
        {"group registered", CTRL_CMD_NEWMCAST_GRP, "vrx_tc_notify", ppa, kKernel, GENL_ID_CTRL, EVR_CTRL_OTHER},
        {"another family removed", CTRL_CMD_DELFAMILY, "nl80211", {"config"}, kKernel, GENL_ID_CTRL, EVR_CTRL_OTHER},
        {"a group of the same name in another family", CTRL_CMD_DELMCAST_GRP, "vrx_other", ppa, kKernel,
         GENL_ID_CTRL, EVR_CTRL_OTHER},
        {"family name is a prefix", CTRL_CMD_DELFAMILY, "vrx_tc_noti", ppa, kKernel, GENL_ID_CTRL, EVR_CTRL_OTHER},
        {"family name longer", CTRL_CMD_DELFAMILY, "vrx_tc_notify_", ppa, kKernel, GENL_ID_CTRL, EVR_CTRL_OTHER},
        {"no family name", CTRL_CMD_DELFAMILY, kNone, ppa, kKernel, GENL_ID_CTRL, EVR_CTRL_OTHER},
        {"sent by a process", CTRL_CMD_DELFAMILY, "vrx_tc_notify", ppa, 4242, GENL_ID_CTRL, EVR_CTRL_OTHER},
        {"not the controller", CTRL_CMD_DELFAMILY, "vrx_tc_notify", ppa, kKernel, GENL_ID_CTRL + 1,
         EVR_CTRL_OTHER},
    };
}

TEST(CtrlEvent, TellsWhetherThePpaFamilyWentAway)
{
    for (const CtrlCase &c : ctrlCases()) {
        SCOPED_TRACE(c.what);
        MsgPtr msg = ctrlMessage(c);
        EXPECT_EQ(evrelayd_ppaFamilyGone(msg.get()), c.expected);
    }
}

// What cannot be built with the message calls: cut or malformed bytes.
struct RawCase {
    const char *what;
    std::vector<uint8_t> payload; // after the netlink header
    int expected;
};

// The generic header of a family removal, then one attribute: its header in
// host order, as netlink lays it, and body.
std::vector<uint8_t> removal(uint16_t len, const std::vector<uint8_t> &body)
{
    // Command, version 2 and two reserved bytes make up the generic header. len is written as
    // given, whatever the size of body, which lets a row claim a false length.
    std::vector<uint8_t> bytes{CTRL_CMD_DELFAMILY, 2, 0, 0};
    const struct nlattr header {
        len, CTRL_ATTR_FAMILY_NAME
    };
    const auto *raw = reinterpret_cast<const uint8_t *>(&header);
    bytes.insert(bytes.end(), raw, raw + sizeof(header));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// The family removal with its name in an attribute of length len.
std::vector<uint8_t> namedRemoval(uint16_t len)
{
    // The name has 13 characters, so 4 bytes of attribute header, the name and its NUL give length
    // 18; 17 leaves the NUL outside the attribute. The last two zeros pad it to 20 bytes, a
    // multiple of four.
    return removal(len, {'v', 'r', 'x', '_', 't', 'c', '_', 'n', 'o', 't', 'i', 'f', 'y', 0, 0, 0});
}

// The overlong row claims 64 bytes where 8 exist, 4 of attribute header and 4 of body.
TEST(CtrlEventRaw, CutAndMalformedBytes)
{
    // An attribute whose length runs past the message.
    const std::vector<uint8_t> overlong = removal(64, {'v', 'r', 'x', 0});
    const std::vector<RawCase> cases{
        {"well formed", namedRemoval(18), EVR_CTRL_FAMILY_GONE},
        {"name without its NUL", namedRemoval(17), EVR_CTRL_OTHER},
        {"no generic header", {}, EVR_CTRL_OTHER},
        {"generic header only", {CTRL_CMD_DELFAMILY, 2, 0, 0}, EVR_CTRL_OTHER},
        {"attribute past the end", overlong, EVR_CTRL_OTHER},
    };
    for (const RawCase &c : cases) {
        SCOPED_TRACE(c.what);
        // No source address is set here, and the well-formed row still expects
        // EVR_CTRL_FAMILY_GONE.
        MsgPtr msg(nlmsg_alloc_simple(GENL_ID_CTRL, 0));
        // An empty payload appends nothing, so that message ends with its netlink header.
        if (!c.payload.empty()) {
            ASSERT_EQ(nlmsg_append(msg.get(), const_cast<uint8_t *>(c.payload.data()), c.payload.size(), 0), 0);
        }
        EXPECT_EQ(evrelayd_ppaFamilyGone(msg.get()), c.expected);
    }
}

} // namespace
