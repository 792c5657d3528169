// What the process needs at start: before its first log line, and whatever a
// launcher left it.
#pragma once

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed.
void evrelayd_openStdDescriptors();
// A console write into a broken pipe fails with EPIPE instead of ending us.
void evrelayd_quietSigpipe();
// Children searched for on a fixed path when PATH is unset, and the daemon
// working from "/": nothing the launcher's folder holds is ever run.
void evrelayd_settleSearchPathAndFolder();
