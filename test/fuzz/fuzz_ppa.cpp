// A TC datagram on the PPA socket, through libnl into evrelayd_parsePpaEvent
// (the notification's ubus child is a stand-in). Byte 0 as fuzzDeliver says,
// then the datagram.
#include "ppa/ppa.h"
#include "stubs.h"

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    fuzzConsoleToNull();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static struct nl_sock *sock = fuzzSocket(evrelayd_parsePpaEvent);
    fuzzDeliver(sock, data, size);
    return 0;
}
