#include "bridge/bridge.h"

#include "core/log.h"
#include "core/platform.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

char OTL_bridge_IP[kBrAddrSize];
char OTL_bridge_netmask[kBrAddrSize];

namespace {

constexpr const char *kRestartCommand = "/etc/init.d/evrelayd restart";

// One SIOCGIF* request on br-lan, logged as func; the dotted address goes to
// out (kBrAddrSize bytes). Returns 0, -1 when no socket could be had, -2 when
// the request failed.
int readBridgeAddress(const char *func, unsigned long request, char *out)
{
    struct in_addr addr {};
    const int rc = evrelayd_interfaceAddress(kLanBridge, request, &addr);
    if (rc == -1)
        evrelayd_logAs(EVR_ERROR, func, "evrelayd{%s, %d}:socket function error. \n");
    else if (rc == -2 && request == SIOCGIFADDR)
        evrelayd_logAs(EVR_ERROR, func, "evrelayd{%s, %d}:ioctl function error. Now restarted evrelayd. \n");
    else if (rc == -2)
        evrelayd_logAs(EVR_ERROR, func, "evrelayd{%s, %d}:ioctl function error. \n");
    else
        snprintf(out, kBrAddrSize, "%s", inet_ntoa(addr));
    return rc;
}

} // namespace

int ostrel_isbridge(const struct dirent *entry)
{
    char path[256] = {};
    if (snprintf(path, sizeof(path), "/sys/class/net/%s/bridge", entry->d_name) >= int(sizeof(path)))
        return 0; // no interface name is that long
    struct stat st {};
    if (stat(path, &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int ostrel_find_bridge()
{
    struct dirent **list = nullptr;
    const int n = scandir("/sys/class/net/", &list, ostrel_isbridge, alphasort);
    if (n < 0)
        return -1;
    // The bridges are only said: nothing in the daemon asks for them later.
    for (int i = 0; i < n; i++) {
        evrelayd_log(EVR_DEBUG, "evrelayd{%s, %d}:Add bridge structure with [%s] \n", list[i]->d_name);
        free(list[i]);
    }
    free(list);
    return n;
}

int ostrel_get_bridge_IP_addr(char *out)
{
    const int rc = readBridgeAddress(__func__, SIOCGIFADDR, out);
    if (rc == -2) {
        // Without br-lan's address the subnet test cannot work: let init start us afresh.
        evrelayd_runCommand(kRestartCommand);
    }
    return rc == 0 ? 0 : -1;
}

int ostrel_get_bridge_netmask(char *out)
{
    return readBridgeAddress(__func__, SIOCGIFNETMASK, out) == 0 ? 0 : -1;
}

int ostrel_get_bridge_addr()
{
    int rc = ostrel_get_bridge_IP_addr(OTL_bridge_IP);
    if (rc != 0) {
        evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:can NOT GET bridge IP address\n");
    } else {
        rc = ostrel_get_bridge_netmask(OTL_bridge_netmask);
        if (rc != 0)
            evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:can NOT GET bridge netmask\n");
    }
    evrelayd_log(EVR_DEBUG, "evrelayd{%s, %d}:Return [%d] IP [%s], netmask [%s] \n", rc, OTL_bridge_IP,
                 OTL_bridge_netmask);
    return rc;
}
