// A TC datagram on the PPA socket, through libnl into evrelayd_parsePpaEvent
// and the TC changes it sends to (the notification's ubus child is a
// stand-in). Byte 0 as fuzzDeliver says, then the datagram.
#include "notify/outbox.h"
#include "ppa/ppa.h"
#include "ppa/tcqueue.h"
#include "stubs.h"

#include <netlink/handlers.h>
#include <netlink/socket.h>

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    fuzzConsoleToNull();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static struct nl_sock *sock = fuzzSocket(evrelayd_parsePpaEvent);
    // The TC changes of this input alone, handed to the decoder as the
    // daemon's start-up hands its own.
    evrelayd_outbox outbox;
    evrelayd_tcQueue tc(outbox);
    (void)nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, evrelayd_parsePpaEvent, &tc);
    fuzzDeliver(sock, data, size);
    return 0;
}
