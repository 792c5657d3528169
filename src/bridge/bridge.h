// The bridges of the system and br-lan's IPv4 address, read once at start.
#pragma once

#include "core/child.h"
#include "core/gateway.h"

#include <cstddef>
#include <cstdint>

// Dotted-decimal address and netmask of br-lan; empty when not read.
extern char OTL_bridge_IP[kBrAddrSize];
extern char OTL_bridge_netmask[kBrAddrSize];

// The same two as words (network byte order), parsed once from the texts
// by evrelayd_parseBridgeTexts: the subnet test and the memory's bound
// compare words, not texts, for every station.
struct evrelayd_bridgeWords {
    uint32_t ip;
    uint32_t netmask;
    bool ipValid;   // the address text parses, and is not all ones
    bool maskValid; // the netmask text parses (all ones is a /32's)
};
extern evrelayd_bridgeWords g_BrLanWords;
// Parses OTL_bridge_IP and OTL_bridge_netmask into g_BrLanWords; start-up
// does once they are read.
void evrelayd_parseBridgeTexts();

// Logs each bridge (an interface with a bridge folder in sysfs), in the
// names' order; their count, or -1 when /sys/class/net could not be read.
int ostrel_find_bridge();
// 1 when the interface name is a bridge, else 0.
int ostrel_isbridge(const char *name);
int ostrel_get_bridge_addr();
int ostrel_get_bridge_IP_addr(char *out);
int ostrel_get_bridge_netmask(char *out);

// The forwarding listing of br-lan, "brctl showmacs br-lan", in pieces of
// lines: a line longer than the reader's buffer comes in several pieces that
// overlap by kListingOverlap bytes, so that no text of up to
// kListingOverlap + 1 bytes is ever cut in two. ends marks a line's last piece.
using evrelayd_listingSink = void (*)(const char *text, size_t len, bool ends, void *arg);
constexpr size_t kListingOverlap = 63;

// Splits a byte stream into those pieces; the stream's last line needs no
// final line feed.
class evrelayd_lineSplitter {
public:
    constexpr evrelayd_lineSplitter(evrelayd_listingSink sink, void *arg) : sink_(sink), arg_(arg) {}
    void feed(const char *data, size_t len);
    void finish();

private:
    void emit(size_t len, bool ends);

    evrelayd_listingSink sink_;
    void *arg_;
    char buf_[512] = {};
    size_t used_ = 0;
};

// The forwarding listing of br-lan, one at a time: brctl (without a shell)
// looked after by the loop.
class evrelayd_listing {
public:
    // Starts it: its output goes to sink as it comes, and done(arg, read) is
    // called once it is over, read when its output was read to its end,
    // else after an ERROR line naming the command.
    void start(evrelayd_listingSink sink, void (*done)(void *arg, bool read), void *arg, int64_t nowNs);
    bool running() const { return child_.running(); }
    evrelayd_child &child() { return child_; }

private:
    static void ended(void *owner, const evrelayd_childEnd &end, int64_t nowNs);

    evrelayd_child child_;
    evrelayd_lineSplitter lines_{nullptr, nullptr};
    void (*done_)(void *arg, bool read) = nullptr;
    void *arg_ = nullptr;
};
