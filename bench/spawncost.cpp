// The anchor of the daemon's CPU time a notification: what one vfork, exec
// and wait of a client costs the process that starts it, and how long each
// run takes.
//
//     evrelayd-spawncost N FILE ARG...
//
// Runs FILE (found on PATH, as the daemon finds ubus) with the arguments N
// times, one after the other, and prints one JSON line: the runs, how many
// did not end with status 0, this process's own user and system time a run
// (getrusage, children not counted: the share a daemon pays itself), its
// children's a run, and the wall time of each run in microseconds.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double microseconds(const timeval &t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

double cpuMicroseconds(int who)
{
    rusage r{};
    (void)getrusage(who, &r);
    return microseconds(r.ru_utime) + microseconds(r.ru_stime);
}

double nowMicroseconds()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One run, as the daemon starts a client: vfork, execvp, waitpid. Whether it
// ended with status 0.
bool runOnce(char *const *argv)
{
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork): what is measured is the daemon's way of starting.
    const pid_t pid = vfork();
    if (pid == 0) {
        (void)execvp(argv[0], argv);
        _exit(127);
    }
    if (pid < 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        (void)fprintf(stderr, "usage: %s N FILE ARG...\n", argv[0]);
        return 2;
    }
    const long runs = strtol(argv[1], nullptr, 10);
    if (runs <= 0)
        return 2;
    std::vector<double> wall;
    wall.reserve(static_cast<size_t>(runs));
    long failed = 0;
    const double self0 = cpuMicroseconds(RUSAGE_SELF);
    for (long i = 0; i < runs; ++i) {
        const double t0 = nowMicroseconds();
        failed += runOnce(argv + 2) ? 0 : 1;
        wall.push_back(nowMicroseconds() - t0);
    }
    const double self = cpuMicroseconds(RUSAGE_SELF) - self0;
    const double children = cpuMicroseconds(RUSAGE_CHILDREN);
    (void)printf("{\"runs\": %ld, \"failed\": %ld, \"self_cpu_us\": %.3f, \"children_cpu_us\": %.3f, \"wall_us\": [",
                 runs, failed, self / static_cast<double>(runs), children / static_cast<double>(runs));
    for (size_t i = 0; i < wall.size(); ++i)
        (void)printf("%s%.1f", i ? ", " : "", wall[i]);
    (void)printf("]}\n");
    return 0;
}
