// The bridge's forwarding listing, read once for all the station changes it
// answers: one child, its output streamed through a small buffer, so a table
// of any size costs no memory once it is read.
#include "bridge/bridge.h"

#include "core/child.h"
#include "core/core.h"
#include "core/log.h"

#include <cstring>
#include <string_view>
#include <sys/wait.h>

namespace {

// The command, as the lines about it name it.
constexpr const char *kShowmacs = "brctl showmacs br-lan";
static_assert(std::string_view(kShowmacs).substr(15) == std::string_view(kLanBridge), "the command names br-lan");
// A listing of the largest tables takes well under a second.
constexpr int64_t kListingBoundNs = 10 * kNsPerSecond;

void feedLines(const char *data, size_t len, void *arg)
{
    static_cast<evrelayd_lineSplitter *>(arg)->feed(data, len);
}

// A listing cut short says nothing of the stations missing from it.
bool evrelayd_listingEndedWell(const evrelayd_childEnd &end)
{
    // A start that failed, or the bound, has had its line.
    if (end.startError != 0 || end.outlived)
        return false;
    if (end.readError != 0) {
        evrelayd_log(EVR_ERROR, AS_LISTING_ENDED_WELL, "Error %d: Unable to read the listing of [%s]\n", end.readError,
                     kShowmacs);
        return false;
    }
    const int status = end.status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (WIFSIGNALED(status))
        evrelayd_log(EVR_ERROR, AS_LISTING_ENDED_WELL, "[%s] ended by signal %d\n", kShowmacs, WTERMSIG(status));
    else
        evrelayd_log(EVR_ERROR, AS_LISTING_ENDED_WELL, "[%s] failed with status %d\n", kShowmacs, WEXITSTATUS(status));
    return false;
}

} // namespace

void evrelayd_lineSplitter::emit(size_t len, bool ends)
{
    sink_(buf_, len, ends, arg_);
}

void evrelayd_lineSplitter::feed(const char *data, size_t len)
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

void evrelayd_lineSplitter::finish()
{
    if (used_ > 0)
        emit(used_, true);
    used_ = 0;
}

void evrelayd_listing::ended(void *owner, const evrelayd_childEnd &end, int64_t /*nowNs*/)
{
    auto &listing = *static_cast<evrelayd_listing *>(owner);
    const bool read = evrelayd_listingEndedWell(end);
    if (read)
        listing.lines_.finish();
    listing.done_(listing.arg_, read);
}

void evrelayd_listing::start(evrelayd_listingSink sink, void (*done)(void *arg, bool read), void *arg, int64_t nowNs)
{
    static constexpr evrelayd_childJob kShowmacsJob{kShowmacs, kListingBoundNs, ended, false};
    const char *const argv[] = {"brctl", "showmacs", kLanBridge, nullptr};
    lines_ = evrelayd_lineSplitter(sink, arg);
    done_ = done;
    arg_ = arg;
    child_.startReading(kShowmacsJob, this, "brctl", argv, feedLines, &lines_, nowNs);
}
