#include "bridge/bridge.h"

#include "core/fd.h"
#include "core/log.h"
#include "core/platform.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

char OTL_bridge_IP[kBrAddrSize];
char OTL_bridge_netmask[kBrAddrSize];
evrelayd_bridgeWords g_BrLanWords;

namespace {

constexpr const char *kRestartCommand = "/etc/init.d/evrelayd restart";
constexpr const char *kNetFolder = "/sys/class/net/";

// The records of getdents64 (struct linux_dirent64, which no C library
// header declares): inode and offset in 8 bytes each, the record's length
// in 2, the file's type in 1, then the name.
constexpr size_t kRecordLengthAt = 16;
constexpr size_t kRecordNameAt = 19;

// One SIOCGIF* request on br-lan, its lines under as; the dotted address goes to
// out (kBrAddrSize bytes). Returns 0, -1 when no socket could be had, -2 when
// the request failed.
int readBridgeAddress(evrelayd_readerName as, unsigned long request, char *out)
{
    struct in_addr addr {};
    const int rc = evrelayd_interfaceAddress(kLanBridge, request, &addr);
    if (rc == -1)
        evrelayd_log(EVR_ERROR, as, "socket function error. \n");
    else if (rc == -2 && request == SIOCGIFADDR)
        evrelayd_log(EVR_ERROR, as, "ioctl function error. Now restarted evrelayd. \n");
    else if (rc == -2)
        evrelayd_log(EVR_ERROR, as, "ioctl function error. \n");
    else
        snprintf(out, kBrAddrSize, "%s", inet_ntoa(addr));
    return rc;
}

// The bridge whose name sorts first after the name in after (every name
// does after an empty one) into next, empty when there is none; false when
// the folder could not be read. Read in a buffer of our own: readdir would
// take 32 KiB of heap for it, and the pages beyond stay dirty for good.
bool nextBridge(const char *after, char (&next)[IFNAMSIZ])
{
    const evrelayd_fd folder(open(kNetFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return false;
    next[0] = '\0';
    char records[1024];
    long got = 0;
    while ((got = syscall(SYS_getdents64, folder.get(), records, sizeof(records))) > 0) {
        unsigned short step = 0;
        for (long at = 0; at < got; at += step) {
            memcpy(&step, records + at + kRecordLengthAt, sizeof(step));
            const char *name = records + at + kRecordNameAt;
            const size_t len = strlen(name);
            // alphasort's order, as the C locale has it.
            if (len < IFNAMSIZ && strcmp(name, after) > 0 && (next[0] == '\0' || strcmp(name, next) < 0)
                && ostrel_isbridge(name))
                memcpy(next, name, len + 1);
        }
    }
    return got == 0;
}

} // namespace

int ostrel_isbridge(const char *name)
{
    char path[256] = {};
    if (snprintf(path, sizeof(path), "%s%s/bridge", kNetFolder, name) >= int(sizeof(path)))
        return 0; // no interface name is that long
    struct stat st {};
    if (stat(path, &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int ostrel_find_bridge()
{
    // Found one at a time, each pass reading the folder again: it holds a
    // few names, and the bridges need no list.
    char last[IFNAMSIZ] = "";
    for (int n = 0;; n++) {
        char next[IFNAMSIZ];
        if (!nextBridge(last, next))
            return -1;
        if (next[0] == '\0')
            return n;
        evrelayd_log(EVR_DEBUG, AS_FIND_BRIDGE, "Add bridge structure with [%s] \n", next);
        memcpy(last, next, sizeof(last));
    }
}

int ostrel_get_bridge_IP_addr(char *out)
{
    const int rc = readBridgeAddress(AS_GET_BRIDGE_IP_ADDR, SIOCGIFADDR, out);
    if (rc == -2) {
        // Without br-lan's address the subnet test cannot work: let init start us afresh.
        evrelayd_runCommand(kRestartCommand);
    }
    return rc == 0 ? 0 : -1;
}

int ostrel_get_bridge_netmask(char *out)
{
    return readBridgeAddress(AS_GET_BRIDGE_NETMASK, SIOCGIFNETMASK, out) == 0 ? 0 : -1;
}

int ostrel_get_bridge_addr()
{
    int rc = ostrel_get_bridge_IP_addr(OTL_bridge_IP);
    if (rc != 0) {
        evrelayd_log(EVR_ERROR, AS_GET_BRIDGE_ADDR, "can NOT GET bridge IP address\n");
    } else {
        rc = ostrel_get_bridge_netmask(OTL_bridge_netmask);
        if (rc != 0)
            evrelayd_log(EVR_ERROR, AS_GET_BRIDGE_ADDR, "can NOT GET bridge netmask\n");
    }
    evrelayd_log(EVR_DEBUG, AS_GET_BRIDGE_ADDR, "Return [%d] IP [%s], netmask [%s] \n", rc, OTL_bridge_IP,
                 OTL_bridge_netmask);
    evrelayd_parseBridgeTexts();
    return rc;
}

void evrelayd_parseBridgeTexts()
{
    struct in_addr ip {};
    struct in_addr mask {};
    const bool ipParses = inet_aton(OTL_bridge_IP, &ip) != 0;
    g_BrLanWords.maskValid = inet_aton(OTL_bridge_netmask, &mask) != 0;
    g_BrLanWords.ip = ip.s_addr;
    g_BrLanWords.netmask = mask.s_addr;
    // All ones is no address (its word is that of a text that does not parse).
    g_BrLanWords.ipValid = ipParses && ip.s_addr != 0xFFFFFFFFU;
}
