// A routing datagram through libnl into evrelayd_parseMsg and the neighbour
// callback, with the brctl pipelines, ubus, the mesh script and the pause as
// stand-ins. Byte 0: bits 0 and 1 answer the own-address and wired
// pipelines, bits 2 and 3 as fuzzDeliver says, bit 4 leaves br-lan's address
// unknown; the datagram follows.
#include "bridge/bridge.h"
#include "neigh/neigh.h"
#include "stubs.h"

#include <cstdio>
#include <linux/rtnetlink.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>

namespace {

// libnl 3.7's multipath route parser loops for ever on a nexthop of length 0
// and reads past the message on one of 9; until the routing callback tests
// the type before parsing, only neighbour messages are handed to it here.
int neighbourOnly(struct nl_msg *msg, void *arg)
{
    const int type = nlmsg_hdr(msg)->nlmsg_type;
    if (type != RTM_NEWNEIGH && type != RTM_DELNEIGH)
        return NL_SKIP;
    return evrelayd_parseMsg(msg, arg);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    fuzzConsoleToNull();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static struct nl_sock *sock = fuzzSocket(neighbourOnly);
    if (size == 0)
        return 0;
    fuzzAnswers(data[0]);
    const bool known = (data[0] & 16) == 0;
    snprintf(OTL_bridge_IP, sizeof(OTL_bridge_IP), "%s", known ? "192.168.1.1" : "");
    snprintf(OTL_bridge_netmask, sizeof(OTL_bridge_netmask), "%s", known ? "255.255.255.0" : "");
    fuzzDeliver(sock, data, size);
    return 0;
}
