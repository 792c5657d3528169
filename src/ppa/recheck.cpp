// The recheck timer. Its signal handler only writes a byte to a pipe that the
// event loop selects on: the work (libnl, logging, malloc) then runs in the
// loop between two uses of the sockets, and an expiry that falls due just
// before the loop waits is still seen, as its byte waits in the pipe.
#include "ppa/recheck.h"
#include "ppa/socket.h"

#include "core/fd.h"
#include "core/log.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

timer_t gTimerId;

namespace {

// The ends of the wake pipe, kept for the life of the process.
evrelayd_fd gWakeRead;
evrelayd_fd gWakeWrite;
bool gTimerArmed = false;

// Makes the loop try at its next round. Non-blocking: with the pipe full a
// try is already pending anyway.
void wakeLoop()
{
    const char byte = 1;
    (void)!write(gWakeWrite.get(), &byte, 1);
}

void onRecheckSignal(int /*sig*/, siginfo_t * /*info*/, void * /*ctx*/)
{
    const int saved = errno;
    wakeLoop();
    errno = saved;
}

// The pipe of the first set-up serves every later one.
bool openWakePipe()
{
    if (gWakeRead.valid())
        return true;
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    gWakeRead.reset(ends[0]);
    gWakeWrite.reset(ends[1]);
    return true;
}

// SA_RESTART: an expiry must not cut short a write to syslog or the console,
// a listing's read or a wait for a child in the middle of an event.
bool installHandler()
{
    if (!openWakePipe())
        return false;
    struct sigaction sa {};
    sa.sa_sigaction = onRecheckSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGRTMIN, &sa, nullptr) == 0;
}

void drainWakePipe()
{
    char bytes[64];
    while (gWakeRead.valid() && read(gWakeRead.get(), bytes, sizeof(bytes)) > 0) {
    }
}

void serveRecheck();

} // namespace

void evrelayd_setupRecheckTimer()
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
            gTimerArmed = true;
    }
    // Never armed, so it could never fire: not kept for the set-ups to come.
    if (created && !gTimerArmed)
        timer_delete(gTimerId);

    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) == -1)
        evrelayd_log(EVR_ERROR, AS_MAIN, "Error in Unmasking SIGNAL");
}

evrelayd_source evrelayd_recheckSource()
{
    return {gTimerArmed ? gWakeRead.get() : -1, serveRecheck};
}

namespace {

void serveRecheck()
{
    drainWakePipe();
    // Expiries that piled up while an event was handled make one try: a
    // second try at the same moment could learn nothing new.
    if (!gTimerArmed)
        return;
    // TC messages sent before the driver went away may still wait on the PPA
    // socket. The resolution's answer must not queue up behind them: libnl
    // would take the first of them for it, so that TC event would be lost
    // and the answer handed to the TC decoder. The loop reads that socket
    // right after the try, so the try waits for its next round.
    if (evrelayd_ppaMessagesWaiting())
        wakeLoop();
    else
        evrelayd_mcastChkHandler();
}

} // namespace

void evrelayd_mcastChkHandler()
{
    int missing = 0;
    if (evrelayd_joinPpaGroup(AS_MCAST_CHK_HANDLER, &missing) == EVR_PPA_MISSING)
        return;
    // Joined or refused: a refused join is not tried again.
    timer_delete(gTimerId);
    gTimerArmed = false;
}
