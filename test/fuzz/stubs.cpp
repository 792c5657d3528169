// Link-time stand-ins for the fuzz targets: no child is ever started and the
// one-second pause returns at once. The brctl pipelines print something or
// nothing as the input's first byte says (fuzzAnswers).
#include "stubs.h"

#include "core/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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

void fuzzAnswers(uint8_t control)
{
    gOwnAddress = (control & 1) != 0;
    gWired = (control & 2) != 0;
}

extern "C" FILE *popen(const char *command, const char * /*modes*/)
{
    const bool prints = strstr(command, "grep yes") != nullptr ? gOwnAddress : gWired;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return nullptr;
    if (prints)
        (void)!write(fds[1], "x\n", 2);
    close(fds[1]);
    return fdopen(fds[0], "r");
}

extern "C" int pclose(FILE *stream)
{
    return fclose(stream);
}

extern "C" int posix_spawnp(pid_t * /*pid*/, const char * /*file*/, const posix_spawn_file_actions_t * /*actions*/,
                            const posix_spawnattr_t * /*attr*/, char *const /*argv*/[], char *const /*envp*/[])
{
    return ENOENT;
}

extern "C" int clock_nanosleep(clockid_t /*clock*/, int /*flags*/, const struct timespec * /*req*/,
                               struct timespec * /*rem*/)
{
    return 0;
}
