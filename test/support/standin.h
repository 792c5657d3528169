// The platform's stand-in (core/platform.h) for the unit tests and fuzz
// targets that link it instead of the system's: no child is started, no
// socket opened. Each call is recorded, and what it gives back is set field
// by field in evrelayd_standin().
#pragma once

#include "core/platform.h"

#include <cstddef>
#include <string>
#include <vector>

struct evrelayd_standinPlatform {
    // The argument vector of each child asked for, in order; with
    // markChildren, each is also written on standard output as "=> ARGV".
    std::vector<std::vector<std::string>> started;
    bool markChildren = false;
    // How every child ends: its errno at start (0: it starts), whether it
    // outlives its bound, its wait status, the errno of a read of its output.
    // A child takes the first of ends instead, while there is one, and ends
    // at the first look unless running is set.
    evrelayd_childEnd end{};
    std::vector<evrelayd_childEnd> ends;
    bool running = false;
    // The end of each child started without a wait, by its pid less one.
    std::vector<evrelayd_childEnd> pending;
    // What a child whose output is read writes, handed over in pieces of
    // chunk bytes; how much of it was read.
    std::string output;
    size_t chunk = 4096;
    size_t outputAt = 0;
    // The commands run through the shell.
    std::vector<std::string> commands;
    // How many log records the reader refuses from now on, and what is
    // called with each one it takes.
    int refuseRecords = 0;
    void (*onRecord)(const char *record, size_t len) = nullptr;
};

// The one stand-in; a fresh one for each test with evrelayd_resetStandin().
evrelayd_standinPlatform &evrelayd_standin();
void evrelayd_resetStandin();
