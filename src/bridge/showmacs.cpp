// The bridge's forwarding listing, read once for all the station changes it
// answers: one child, its output streamed through a small buffer, so a table
// of any size costs no memory once it is read.
#include "bridge/bridge.h"

#include "core/child.h"
#include "core/core.h"
#include "core/fd.h"
#include "core/log.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The command, as the lines about it name it.
constexpr const char *kShowmacs = "brctl showmacs br-lan";
static_assert(std::string_view(kShowmacs).substr(15) == std::string_view(kLanBridge), "the command names br-lan");
// A listing of the largest tables takes well under a second.
constexpr int64_t kListingBoundNs = 10 * kNsPerSecond;

// Reads fd to its end into the splitter, never past the child's bound: 0,
// the errno of a failed read, or -1 when the bound passed.
int readAll(int fd, ostrel_lineSplitter &lines, const evrelayd_child &child)
{
    char chunk[4096];
    for (;;) {
        if (!child.waitReadable(fd))
            return -1;
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return n == 0 ? 0 : errno;
        lines.feed(chunk, static_cast<size_t>(n));
    }
}

// A listing cut short says nothing of the stations missing from it.
bool endedWell(int status)
{
    if (status < 0)
        return false; // killed at its bound, with its line
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (WIFSIGNALED(status))
        evrelayd_logAs(EVR_ERROR, "ostrel_read_showmacs", "evrelayd{%s, %d}:[%s] ended by signal %d\n", kShowmacs,
                       WTERMSIG(status));
    else
        evrelayd_logAs(EVR_ERROR, "ostrel_read_showmacs", "evrelayd{%s, %d}:[%s] failed with status %d\n", kShowmacs,
                       WEXITSTATUS(status));
    return false;
}

} // namespace

void ostrel_lineSplitter::emit(size_t len, bool ends)
{
    sink_(buf_, len, ends, arg_);
}

void ostrel_lineSplitter::feed(const char *data, size_t len)
{
    while (len > 0) {
        const size_t room = sizeof(buf_) - used_;
        const size_t take = len < room ? len : room;
        const auto *nl = static_cast<const char *>(memchr(data, '\n', take));
        const size_t copied = nl != nullptr ? static_cast<size_t>(nl - data) : take;
        memcpy(buf_ + used_, data, copied);
        used_ += copied;
        data += copied;
        len -= copied;
        if (nl != nullptr) {
            emit(used_, true);
            used_ = 0;
            ++data;
            --len;
        } else if (used_ == sizeof(buf_)) {
            // A piece of a longer line; its tail starts the next piece.
            emit(used_, false);
            memmove(buf_, buf_ + used_ - kListingOverlap, kListingOverlap);
            used_ = kListingOverlap;
        }
    }
}

void ostrel_lineSplitter::finish()
{
    if (used_ > 0)
        emit(used_, true);
    used_ = 0;
}

int ostrel_read_showmacs(ostrel_listingSink sink, void *arg)
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:Error %d: Unable to start [%s]\n", errno, kShowmacs);
        return -1;
    }
    evrelayd_fd readEnd(ends[0]);
    evrelayd_fd writeEnd(ends[1]);
    const char *const argv[] = {"brctl", "showmacs", kLanBridge, nullptr};
    evrelayd_child child(kShowmacs, "brctl", argv, writeEnd.get(), kListingBoundNs);
    if (!child.started())
        return -1;
    // Ours closed, the end of brctl's output is the end of the pipe.
    writeEnd.reset();
    ostrel_lineSplitter lines(sink, arg);
    const int read = readAll(readEnd.get(), lines, child);
    readEnd.reset();
    const int status = child.wait();
    if (read > 0)
        evrelayd_log(EVR_ERROR, "evrelayd{%s, %d}:Error %d: Unable to read the listing of [%s]\n", read, kShowmacs);
    if (read != 0 || !endedWell(status))
        return -1;
    lines.finish();
    return 0;
}
