// What the process needs before its first log line.
#pragma once

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed.
void evrelayd_openStdDescriptors();
// A console write into a broken pipe fails with EPIPE instead of ending us.
void evrelayd_quietSigpipe();
