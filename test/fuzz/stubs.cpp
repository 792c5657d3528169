// What the fuzz targets set up around the platform's stand-in: no child is
// ever started, and the bridge's listing holds the station being served on
// its own address or on eth0 as the input's first byte says (fuzzAnswers).
#include "stubs.h"

#include "core/log.h"
#include "neigh/queue.h"
#include "standin.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
bool gOwnAddress = false;
bool gWired = false;
} // namespace

void fuzzConsoleToNull()
{
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    unevrelaydLogType = 2;
}

void fuzzAnswers(uint8_t control)
{
    gOwnAddress = (control & 1) != 0;
    gWired = (control & 2) != 0;
}

void fuzzListHead(const evrelayd_stationQueue &queue)
{
    std::string &listing = evrelayd_standin().output;
    listing.clear();
    const evrelayd_station *st = queue.head();
    if (st == nullptr)
        return;
    char mac[kStationMacTextSize];
    evrelayd_macText(st->mac, mac);
    char line[128];
    if (gOwnAddress)
        listing.append(line, static_cast<size_t>(snprintf(line, sizeof(line), "wlan0\t%s\tyes\t\t 0.00\n", mac)));
    if (gWired)
        listing.append(line, static_cast<size_t>(snprintf(line, sizeof(line), "eth0\t%s\tno\t\t 1.00\n", mac)));
}
