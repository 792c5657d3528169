// Keeping the PPA group joined. The recheck timer's signal handler only
// writes a byte to a pipe that the event loop selects on: the work (libnl,
// logging, malloc) then runs in the loop between two uses of the sockets,
// and an expiry that falls due just before the loop waits is still seen, as
// its byte waits in the pipe.
#include "ppa/group.h"
#include "ppa/socket.h"

#include "core/log.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <netlink/genl/ctrl.h>
#include <netlink/socket.h>
#include <unistd.h>

namespace {

// Names a timer while its owner's armed_ says so.
timer_t gTimerId;

// The expiry's value is the write end of its owner's wake pipe.
void onRecheckSignal(int /*sig*/, siginfo_t *info, void * /*ctx*/)
{
    const int saved = errno;
    const char byte = 1;
    (void)!write(info->si_value.sival_int, &byte, 1);
    errno = saved;
}

} // namespace

inline evrelayd_ppaJoin evrelayd_ppaGroup::join(evrelayd_readerName as, int *code)
{
    const int group = genl_ctrl_resolve_grp(gpxPpaSock.get(), kPpaFamily, kPpaGroup);
    if (group < 0) {
        *code = group;
        return EVR_PPA_MISSING;
    }
    const int rc = nl_socket_add_memberships(gpxPpaSock.get(), group, 0);
    if (rc == 0) {
        evrelayd_log(EVR_DEBUG, as, "Success in Membership subscription\n");
        return EVR_PPA_JOINED;
    }
    evrelayd_log(EVR_ERROR, as, "Error in Membership subscription %d\n", rc);
    return EVR_PPA_REFUSED;
}

int evrelayd_ppaGroup::joinAtStart()
{
    int missing = 0;
    const evrelayd_ppaJoin rc = join(AS_MAIN, &missing);
    if (rc == EVR_PPA_REFUSED)
        return -1;
    if (rc == EVR_PPA_MISSING) {
        evrelayd_log(EVR_INFO, AS_MAIN, "WARNING!! Returned MCAST Group is %d, Setting up Timer to recheck\n",
                     missing);
        setupRecheckTimer();
    }
    return 0;
}

void evrelayd_ppaGroup::noticeGone(bool family)
{
    // The group and then the family go away together: one line for both.
    if (armed_)
        return;
    evrelayd_log(EVR_INFO, AS_PARSE_CTRL_EVENT, "WARNING!! PPA %s %s unregistered, Setting up Timer to recheck\n",
                 family ? "family" : "MCAST group", family ? kPpaFamily : kPpaGroup);
    setupRecheckTimer();
}

void evrelayd_ppaGroup::recheck()
{
    if (!armed_)
        setupRecheckTimer();
}

// Makes the loop try at its next round. Non-blocking: with the pipe full a
// try is already pending anyway.
inline void evrelayd_ppaGroup::wakeLoop() const
{
    const char byte = 1;
    (void)!write(wakeWrite_, &byte, 1);
}

// The pipe of the first set-up serves every later one.
inline bool evrelayd_ppaGroup::openWakePipe()
{
    if (wakeRead_ < 0) {
        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        wakeRead_ = ends[0];
        wakeWrite_ = ends[1];
    }
    return true;
}

// SA_RESTART: an expiry must not cut short a write to syslog or the console,
// a listing's read or a wait for a child in the middle of an event.
inline bool evrelayd_ppaGroup::installHandler()
{
    if (!openWakePipe())
        return false;
    struct sigaction sa {};
    sa.sa_sigaction = onRecheckSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGRTMIN, &sa, nullptr) == 0;
}

inline void evrelayd_ppaGroup::drainWakePipe() const
{
    char bytes[64];
    while (wakeRead_ >= 0 && read(wakeRead_, bytes, sizeof(bytes)) > 0) {
    }
}

void evrelayd_ppaGroup::setupRecheckTimer()
{
    const bool handled = installHandler();
    if (!handled)
        evrelayd_log(EVR_ERROR, AS_MAIN, "Error in sigaction");

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    // Blocked beside the daemon's mask, not instead of it: the stop signals stay held back.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) == -1)
        evrelayd_log(EVR_ERROR, AS_MAIN, "Error in Masking SIGNAL");
    // A byte left by the expiry of an earlier timer would make the first try early.
    drainWakePipe();

    struct sigevent sev {};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGRTMIN;
    sev.sigev_value.sival_int = wakeWrite_;
    const bool created = timer_create(CLOCK_REALTIME, &sev, &gTimerId) == 0;
    if (!created)
        evrelayd_log(EVR_ERROR, AS_MAIN, "Error in timer_create");

    // Without the handler SIGRTMIN would end the process: such a timer is never armed.
    if (created && handled) {
        struct itimerspec its {};
        its.it_value.tv_sec = 1;
        its.it_interval.tv_sec = 4;
        if (timer_settime(gTimerId, 0, &its, nullptr) == -1)
            evrelayd_log(EVR_ERROR, AS_MAIN, "Error in timer_settime");
        else
            armed_ = true;
    }
    // Never armed, so it could never fire: not kept for the set-ups to come.
    if (created && !armed_)
        timer_delete(gTimerId);

    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) == -1)
        evrelayd_log(EVR_ERROR, AS_MAIN, "Error in Unmasking SIGNAL");
}

void evrelayd_ppaGroup::serveRecheck()
{
    drainWakePipe();
    // Expiries that piled up while an event was handled make one try: a
    // second try at the same moment could learn nothing new.
    if (!armed_)
        return;
    // TC messages sent before the driver went away may still wait on the PPA
    // socket. The resolution's answer must not queue up behind them: libnl
    // would take the first of them for it, so that TC event would be lost
    // and the answer handed to the TC decoder. The loop reads that socket
    // right after the try, so the try waits for its next round.
    if (ppa_.messagesWaiting())
        wakeLoop();
    else
        evrelayd_mcastChkHandler();
}

inline void evrelayd_ppaGroup::evrelayd_mcastChkHandler()
{
    int missing = 0;
    if (join(AS_MCAST_CHK_HANDLER, &missing) == EVR_PPA_MISSING)
        return;
    // Joined or refused: a refused join is not tried again.
    timer_delete(gTimerId);
    armed_ = false;
}
