// A file descriptor with one owner, closed when the owner goes: moved, never
// copied, so that no path can close it twice or forget it.
#pragma once

#include <unistd.h>

class evrelayd_fd {
public:
    constexpr evrelayd_fd() = default;
    explicit constexpr evrelayd_fd(int fd) : fd_(fd) {}
    evrelayd_fd(const evrelayd_fd &) = delete;
    evrelayd_fd &operator=(const evrelayd_fd &) = delete;
    evrelayd_fd(evrelayd_fd &&other) noexcept : fd_(other.release()) {}
    evrelayd_fd &operator=(evrelayd_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~evrelayd_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and takes fd. close is not retried
    // on EINTR: Linux has released the descriptor even then.
    void reset(int fd = -1)
    {
        const int old = fd_;
        fd_ = fd;
        if (old >= 0 && old != fd)
            (void)close(old);
    }

private:
    int fd_ = -1;
};
