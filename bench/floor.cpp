// The floor of the daemon's idle cost: the same libraries and the same two
// libnl sockets (routing with the daemon's groups, generic), waiting in
// select and doing nothing with what arrives.
//
// With --spawn it is also the limit of a TC change: it joins the PPA
// driver's group and starts the ubus client for every message, with no
// decoding, no log and no checks, so only the receive and the spawn remain.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

namespace {

struct SocketFree {
    void operator()(nl_sock *s) const { nl_socket_free(s); }
};
using Socket = std::unique_ptr<nl_sock, SocketFree>;

// What the daemon sends for "1 1 0 7": the client gets a text of the same size.
const char kTcNotify[] = R"({"notify_id": 94, "type": false, "pn1": "tc_mode", "pv1": "atm", "pn2": "action", )"
                         R"("pv2": "load", "pn3": "bonding_status", "pv3": "singleline", "pn4": "line_number", )"
                         R"("pv4": "0"})";

int ignoreMsg(nl_msg *, void *) { return NL_OK; }

int spawnClient(nl_msg *, void *) {
    const char *argv[] = {"ubus", "call", "keeperd", "notify", kTcNotify, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ubus", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) {
        return NL_OK;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return NL_OK;
}

Socket openSocket(int protocol, nl_recvmsg_msg_cb_t cb) {
    Socket s(nl_socket_alloc());
    if (!s) {
        return s;
    }
    nl_socket_disable_seq_check(s.get());
    nl_socket_modify_cb(s.get(), NL_CB_VALID, NL_CB_CUSTOM, cb, nullptr);
    if (nl_connect(s.get(), protocol) < 0 || nl_socket_set_nonblocking(s.get()) < 0) {
        s.reset();
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    const bool spawn = argc > 1 && std::strcmp(argv[1], "--spawn") == 0;
    Socket route = openSocket(NETLINK_ROUTE, ignoreMsg);
    Socket ppa = openSocket(NETLINK_GENERIC, spawn ? spawnClient : ignoreMsg);
    if (!route || !ppa) {
        std::fputs("floor: cannot open the netlink sockets\n", stderr);
        return 1;
    }
    nl_socket_add_memberships(route.get(), RTNLGRP_LINK, RTNLGRP_NEIGH, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                              RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
    if (spawn) {
        const int group = genl_ctrl_resolve_grp(ppa.get(), "vrx_tc_notify", "vrx_mcgrp");
        if (group < 0 || nl_socket_add_membership(ppa.get(), group) < 0) {
            std::fputs("floor: cannot join vrx_mcgrp\n", stderr);
            return 1;
        }
    }
    const int fds[] = {nl_socket_get_fd(ppa.get()), nl_socket_get_fd(route.get())};
    nl_sock *socks[] = {ppa.get(), route.get()};
    for (;;) {
        fd_set readSet;
        FD_ZERO(&readSet);
        for (const int fd : fds) {
            FD_SET(fd, &readSet);
        }
        if (select((fds[0] > fds[1] ? fds[0] : fds[1]) + 1, &readSet, nullptr, nullptr, nullptr) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (FD_ISSET(fds[i], &readSet)) {
                nl_recvmsgs_default(socks[i]);
            }
        }
    }
}
