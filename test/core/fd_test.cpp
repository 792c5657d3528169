// The descriptor owner closes exactly what it holds, once: on destruction,
// on reset, on a move assignment over it, and never what it released.
#include "core/fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
};

TEST(Fd, ClosesWhatItHoldsWhenItGoes)
{
    const Pipe p;
    {
        const evrelayd_fd a(p.ends[0]);
        const evrelayd_fd b(p.ends[1]);
        EXPECT_TRUE(a.valid());
        EXPECT_EQ(a.get(), p.ends[0]);
    }
    EXPECT_FALSE(isOpen(p.ends[0]));
    EXPECT_FALSE(isOpen(p.ends[1]));
}

TEST(Fd, EmptyOwnerHoldsNothing)
{
    evrelayd_fd none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.get(), -1);
    EXPECT_EQ(none.release(), -1);
    none.reset();
    EXPECT_FALSE(none.valid());
}

TEST(Fd, ReleaseGivesUpWithoutClosing)
{
    const Pipe p;
    evrelayd_fd a(p.ends[0]);
    EXPECT_EQ(a.release(), p.ends[0]);
    EXPECT_FALSE(a.valid());
    a.reset();
    EXPECT_TRUE(isOpen(p.ends[0]));
    close(p.ends[0]);
    close(p.ends[1]);
}

TEST(Fd, ResetClosesTheOldOneAndKeepsTheNew)
{
    const Pipe p;
    evrelayd_fd a(p.ends[0]);
    a.reset(p.ends[1]);
    EXPECT_FALSE(isOpen(p.ends[0]));
    EXPECT_TRUE(isOpen(p.ends[1]));
    a.reset(p.ends[1]); // the same one again: still held, not closed
    EXPECT_TRUE(isOpen(p.ends[1]));
    a.reset();
    EXPECT_FALSE(isOpen(p.ends[1]));
}

// The moved-from owner holds nothing: when it goes, it does not close the
// descriptor that has meanwhile taken the same number.
TEST(Fd, MoveHandsOverTheDescriptor)
{
    const Pipe p;
    int reused[2] = {-1, -1};
    {
        evrelayd_fd a(p.ends[0]);
        {
            const evrelayd_fd b(std::move(a));
            EXPECT_EQ(b.get(), p.ends[0]);
        }
        EXPECT_FALSE(isOpen(p.ends[0]));
        ASSERT_EQ(pipe2(reused, O_CLOEXEC), 0);
        ASSERT_EQ(reused[0], p.ends[0]); // the lowest free number
    }
    EXPECT_TRUE(isOpen(reused[0]));
    close(reused[0]);
    close(reused[1]);
    close(p.ends[1]);
}

TEST(Fd, MoveAssignmentClosesTheOneItReplaces)
{
    const Pipe p;
    evrelayd_fd a(p.ends[0]);
    evrelayd_fd c(p.ends[1]);
    c = std::move(a);
    EXPECT_FALSE(isOpen(p.ends[1]));
    EXPECT_EQ(c.get(), p.ends[0]);
    EXPECT_TRUE(isOpen(p.ends[0]));
}

} // namespace
