// Stand-ins for the fuzz targets: no child is ever started, and the bridge's
// listing holds the station being served on its own address or on eth0 as
// the input's first byte says (fuzzAnswers).
#include "stubs.h"

#include "core/log.h"
#include "neigh/neigh.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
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

namespace {

// Lines about the change at the head of the queue, the one being served.
int listing(ostrel_listingSink sink, void *arg)
{
    const evrelayd_station *st = evrelayd_headStation();
    if (st == nullptr)
        return 0;
    ostrel_lineSplitter lines(sink, arg);
    char line[128];
    if (gOwnAddress)
        lines.feed(line, static_cast<size_t>(snprintf(line, sizeof(line), "wlan0\t%s\tyes\t\t 0.00\n", st->mac)));
    if (gWired)
        lines.feed(line, static_cast<size_t>(snprintf(line, sizeof(line), "eth0\t%s\tno\t\t 1.00\n", st->mac)));
    lines.finish();
    return 0;
}

} // namespace

void fuzzAnswers(uint8_t control)
{
    gOwnAddress = (control & 1) != 0;
    gWired = (control & 2) != 0;
    gStationChecks.readListing = listing;
}

extern "C" int posix_spawnp(pid_t * /*pid*/, const char * /*file*/, const posix_spawn_file_actions_t * /*actions*/,
                            const posix_spawnattr_t * /*attr*/, char *const /*argv*/[], char *const /*envp*/[])
{
    return ENOENT;
}
