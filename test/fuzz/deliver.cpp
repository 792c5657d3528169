// One datagram through the sender check of every receive of the daemon,
// then libnl's receive loop (nl_recvmsgs), which splits it into messages,
// copies each into an nl_msg with its sender and calls the socket's
// callbacks, exactly as for a datagram read from the kernel.
#include "stubs.h"

#include "core/core.h"
#include "core/nlsocket.h"
#include "core/log.h"
#include "standin.h"

#include <cstdlib>
#include <linux/netlink.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

namespace {

const uint8_t *gData = nullptr;
size_t gSize = 0;
uint32_t gSender = 0;
bool gPending = false;

// libnl frees the buffer; nlmsg_convert copies a message's aligned length,
// so the buffer reaches past the datagram as libnl's page-sized one does.
int receiveInput(struct nl_sock * /*sk*/, struct sockaddr_nl *nla, unsigned char **buf, struct ucred **creds)
{
    *creds = nullptr;
    if (!gPending)
        return 0; // a multi-part message waits for more: there is none, as at EOF
    gPending = false;
    *buf = static_cast<unsigned char *>(calloc(1, gSize + NLMSG_ALIGNTO));
    if (*buf == nullptr)
        return -NLE_NOMEM;
    memcpy(*buf, gData, gSize);
    memset(nla, 0, sizeof(*nla));
    nla->nl_family = AF_NETLINK;
    nla->nl_pid = gSender;
    // As the daemon's receive does: another sender's datagram never reaches libnl.
    if (evrelayd_checkSender(nla, *buf, static_cast<int>(gSize)))
        return static_cast<int>(gSize);
    free(*buf);
    *buf = nullptr;
    return 0;
}

} // namespace

struct nl_sock *fuzzSocket(int (*valid)(struct nl_msg *, void *))
{
    struct nl_sock *sock = nl_socket_alloc();
    if (sock == nullptr)
        abort();
    nl_socket_disable_seq_check(sock);
    struct nl_cb *cb = nl_socket_get_cb(sock);
    nl_cb_overwrite_recv(cb, receiveInput);
    nl_cb_put(cb);
    (void)nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, valid, nullptr);
    return sock;
}

void fuzzDeliver(struct nl_sock *sock, const uint8_t *data, size_t size)
{
    // An empty datagram: libnl's receive returns 0 and calls nothing.
    if (size <= 1)
        return;
    unevrelaydLogLevel = (data[0] & 8) != 0 ? 7 : 5;
    evrelayd_resetStandin();
    gData = data + 1;
    gSize = size - 1;
    gSender = (data[0] & 4) != 0 ? 4242 : 0;
    gPending = true;
    (void)nl_recvmsgs_default(sock);
}
