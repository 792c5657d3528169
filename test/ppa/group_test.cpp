// Keeping the PPA group joined, on the host's kernel, where the driver's
// family is not registered: a fresh owner per case, its recheck timer armed
// once however often the group is told gone, and its first try missing the
// family quietly. A timer lives as long as the process, as the daemon's
// does; each writes to its own owner's pipe.
#include "ppa/group.h"
#include "ppa/socket.h"

#include "core/log.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <netlink/genl/ctrl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>

namespace {

// The POSIX timers this process holds.
size_t timersHeld()
{
    std::ifstream in("/proc/self/timers");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind("ID:", 0) == 0 ? 1 : 0;
    return n;
}

class Group : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An emulator (qemu-user, for the cross targets' tests) passes on
        // the routing family alone; the VM tests keep the group on those
        // targets' own kernels.
        const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
        if (probe < 0 && errno == EPROTONOSUPPORT)
            GTEST_SKIP() << "no generic netlink here";
        if (probe >= 0)
            close(probe);
        ASSERT_TRUE(socket_.alloc());
        ASSERT_EQ(socket_.connect(), 0);
        socket_.setNonblocking();
        if (genl_ctrl_resolve_grp(gpxPpaSock.get(), kPpaFamily, kPpaGroup) >= 0)
            GTEST_SKIP() << "the PPA driver is loaded here";
    }
    void TearDown() override { socket_.free(); }

    PrivateRunEnv env_{EVR_DEBUG};
    evrelayd_ppaSocket socket_;
};

TEST_F(Group, MissingAtStartArmsTheTimer)
{
    const size_t before = timersHeld();
    evrelayd_ppaGroup group{socket_, nullptr};
    EXPECT_FALSE(group.armed());
    EXPECT_EQ(group.source().fd, -1);
    ConsoleCapture out;
    EXPECT_EQ(group.joinAtStart(), 0);
    const std::string text = out.text();
    EXPECT_EQ(countOf(text, "evrelayd{"), 1U) << text;
    EXPECT_NE(text.find("[INFO] evrelayd{main, "), std::string::npos) << text;
    EXPECT_NE(text.find("}:WARNING!! Returned MCAST Group is -12, Setting up Timer to recheck\n"), std::string::npos)
        << text;
    EXPECT_TRUE(group.armed());
    EXPECT_GE(group.source().fd, 0);
    EXPECT_EQ(timersHeld(), before + 1);
}

// However the controller says it and however often, one line and one timer.
TEST_F(Group, GoneTwiceArmsOnce)
{
    struct Row {
        const char *what;
        bool first;  // the first notice names the family, else the group
        bool second;
        const char *line;
    };
    const char *family = "}:WARNING!! PPA family vrx_tc_notify unregistered, Setting up Timer to recheck\n";
    const char *group = "}:WARNING!! PPA MCAST group vrx_mcgrp unregistered, Setting up Timer to recheck\n";
    const Row rows[] = {
        {"family, then group", true, false, family},
        {"group, then family", false, true, group},
        {"family twice", true, true, family},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = timersHeld();
        evrelayd_ppaGroup keeping{socket_, nullptr};
        ConsoleCapture out;
        keeping.noticeGone(r.first);
        keeping.noticeGone(r.second);
        keeping.recheck();
        const std::string text = out.text();
        EXPECT_EQ(countOf(text, "evrelayd{"), 1U) << text;
        EXPECT_NE(text.find("[INFO] evrelayd{evrelayd_parseCtrlEvent, "), std::string::npos) << text;
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        EXPECT_TRUE(keeping.armed());
        EXPECT_EQ(timersHeld(), before + 1);
    }
}

// A lost controller message arms the timer without a line of its own.
TEST_F(Group, RecheckArmsQuietly)
{
    evrelayd_ppaGroup group{socket_, nullptr};
    ConsoleCapture out;
    group.recheck();
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(group.armed());
}

// The first expiry, a second after the set-up: the family is still missing,
// so nothing is said and the timer stays.
TEST_F(Group, ExpiryWithTheFamilyMissingKeepsTheTimer)
{
    evrelayd_ppaGroup group{socket_, nullptr};
    group.recheck();
    struct pollfd pfd {
        group.source().fd, POLLIN, 0
    };
    // The expiry's signal cuts the wait short, as it does the loop's.
    int ready = 0;
    while ((ready = poll(&pfd, 1, 15000)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(ready, 1) << "no expiry within 15 s";
    ConsoleCapture out;
    group.serveRecheck();
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(group.armed());
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the expiry's byte was taken";
}

} // namespace
