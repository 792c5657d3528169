#include "core/child.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Destroys the file actions however the start ends.
struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    int error = posix_spawn_file_actions_init(&actions);

    SpawnActions() = default;
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    ~SpawnActions()
    {
        if (error == 0)
            posix_spawn_file_actions_destroy(&actions);
    }
};

int redirectOutput(posix_spawn_file_actions_t &actions, int output)
{
    if (output == EVR_OUT_INHERIT)
        return 0;
    if (output == EVR_OUT_DISCARD)
        return posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // dup2 leaves the copy open across exec, whatever the original's flags.
    return posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
}

} // namespace

pid_t evrelayd_startChild(const char *file, const char *const *argv, int output)
{
    SpawnActions sa;
    int rc = sa.error != 0 ? sa.error : redirectOutput(sa.actions, output);
    pid_t pid = -1;
    // posix_spawnp takes argv without const for historical reasons; it does not write it.
    if (rc == 0)
        rc = posix_spawnp(&pid, file, &sa.actions, nullptr, const_cast<char *const *>(argv), environ);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int evrelayd_waitChild(pid_t pid)
{
    int status = 0;
    pid_t rc = -1;
    do {
        rc = waitpid(pid, &status, 0);
    } while (rc == -1 && errno == EINTR);
    return rc == pid ? status : -1;
}
