// A compiled stand-in for the daemon's children, so that a flood of tens of
// thousands of changes measures the daemon and not a client's start-up. As
// ubus ("ubus call keeperd notify JSON") it appends "SECONDS JSON" to
// $EVR_NOTIFY_LOG in one write; as brctl it lists an empty forwarding table;
// as anything else (the mesh script) it does nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

bool calledAs(const char *argv0, const char *name)
{
    const char *base = strrchr(argv0, '/');
    return strcmp(base != nullptr ? base + 1 : argv0, name) == 0;
}

int notify(const char *json)
{
    const char *path = getenv("EVR_NOTIFY_LOG");
    if (path == nullptr)
        return 1;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%lld.%09ld ", static_cast<long long>(now.tv_sec), now.tv_nsec);
    // One write with O_APPEND: lines of clients running at once never mix.
    const std::string line = std::string(stamp) + json + "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    const bool whole = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return whole ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (calledAs(argv[0], "ubus"))
        return argc == 5 ? notify(argv[4]) : 1;
    if (calledAs(argv[0], "brctl")) {
        fputs("port no\tmac addr\t\tis local?\tageing timer\n", stdout);
        return 0;
    }
    return 0;
}
