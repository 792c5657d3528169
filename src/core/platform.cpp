// The system's side of the platform besides children: the SIOCGIF*
// requests, system() and the /dev/log socket.
#include "core/platform.h"

#include "core/core.h"
#include "core/fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

constexpr const char *kLogPath = "/dev/log";

// The log reader's socket, connected when first needed and again after the
// reader went away (a restarted logging daemon).
evrelayd_fd gLogFd;

bool connectLog()
{
    if (gLogFd.valid())
        return true;
    evrelayd_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kLogPath);
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0)
        return false;
    gLogFd = static_cast<evrelayd_fd &&>(fd);
    return true;
}

} // namespace

void evrelayd_runCommand(const char *command)
{
    // glibc's system() waits for the command however often a signal comes.
    // Its shell takes the daemon's mask, and a stop may come while it waits.
    evrelayd_holdStops(false);
    (void)system(command);
    evrelayd_holdStops(true);
}

int evrelayd_interfaceAddress(const char *ifname, unsigned long request, struct in_addr *addr)
{
    const evrelayd_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return -1;
    struct ifreq ifr {};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
    if (ioctl(fd.get(), request, &ifr) < 0)
        return -2;
    // ifr_addr and ifr_netmask share the union; both hold an AF_INET address.
    struct sockaddr_in sin {};
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    *addr = sin.sin_addr;
    return 0;
}

bool evrelayd_sendLogRecord(const char *record, size_t len)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connectLog())
            return false;
        ssize_t n = 0;
        do {
            n = send(gLogFd.get(), record, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n >= 0)
            return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        gLogFd.reset();
    }
    return false;
}

int64_t evrelayd_monotonicNs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}
