// The bridge's forwarding listing, read once for all the station changes it
// answers: one child, its output streamed through a small buffer, so a table
// of any size costs no memory once it is read.
#include "bridge/bridge.h"

#include "core/child.h"
#include "core/fd.h"
#include "core/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads fd to its end into the splitter; false on a read error.
bool readAll(int fd, ostrel_lineSplitter &lines)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        lines.feed(chunk, static_cast<size_t>(n));
    }
}

void logFailure(int error)
{
    evrelayd_logAs(EVR_ERROR, "ostrel_read_showmacs",
                   "evrelayd{%s, %d}:Error %d: Unable to read the listing of [brctl showmacs %s] \n", error, kLanBridge);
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
        logFailure(errno);
        return -1;
    }
    evrelayd_fd readEnd(ends[0]);
    evrelayd_fd writeEnd(ends[1]);
    const char *const argv[] = {"brctl", "showmacs", kLanBridge, nullptr};
    const pid_t pid = evrelayd_startChild("brctl", argv, writeEnd.get());
    if (pid < 0) {
        logFailure(errno);
        return -1;
    }
    // Ours closed, the end of brctl's output is the end of the pipe.
    writeEnd.reset();
    ostrel_lineSplitter lines(sink, arg);
    const bool read = readAll(readEnd.get(), lines);
    const int error = errno;
    readEnd.reset();
    (void)evrelayd_waitChild(pid);
    if (!read) {
        logFailure(error);
        return -1;
    }
    lines.finish();
    return 0;
}
