// The daemon's children, run through the platform with their failures said:
// one ERROR line with errno when a child cannot be started, one naming the
// command and its bound when it outlives it.
#pragma once

#include "core/platform.h"

#include <cstdint>

// what names the child in those lines.
evrelayd_childEnd evrelayd_run(const char *what, const char *file, const char *const *argv,
                               evrelayd_childOutput output, int64_t boundNs);
// Starts it without waiting: its pid, or -1 after the line.
int evrelayd_start(const char *what, const char *file, const char *const *argv, evrelayd_childOutput output,
                   evrelayd_childEnd &end);
// The same, its standard output handed to sink as it comes.
evrelayd_childEnd evrelayd_runReading(const char *what, const char *file, const char *const *argv, int64_t boundNs,
                                      evrelayd_outputSink sink, void *arg);
