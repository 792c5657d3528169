// Helpers shared by the unit tests: console capture, a private environment
// for child processes, a storm of signals and the check for zombies.
#pragma once

#include "core/log.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// Captures what the process writes to one descriptor (standard output by
// default) into a temporary file for the lifetime of the object.
class ConsoleCapture {
public:
    explicit ConsoleCapture(int fd = STDOUT_FILENO) : fd_(fd)
    {
        char path[] = "/tmp/evr-capture-XXXXXX";
        const int tmp = mkstemp(path);
        path_ = path;
        fflush(nullptr);
        saved_ = dup(fd_);
        dup2(tmp, fd_);
        close(tmp);
    }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;
    ~ConsoleCapture()
    {
        restore();
        unlink(path_.c_str());
    }

    // Ends the capture and returns everything written meanwhile.
    std::string text()
    {
        restore();
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

    int fd_;
    int saved_ = -1;
    std::string path_;
};

// Number of non-overlapping occurrences of what in text.
inline size_t countOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

// Console sink only at the given threshold, and PATH on a fresh empty
// directory; everything is restored, and the directory removed, at the end.
class PrivateRunEnv {
public:
    explicit PrivateRunEnv(uint16_t level)
        : savedType_(unevrelaydLogType), savedLevel_(unevrelaydLogLevel), savedPath_(getenv("PATH"))
    {
        char dir[] = "/tmp/evr-unit-XXXXXX";
        dir_ = mkdtemp(dir);
        setenv("PATH", dir_.c_str(), 1);
        unevrelaydLogType = 2;
        unevrelaydLogLevel = level;
    }
    PrivateRunEnv(const PrivateRunEnv &) = delete;
    PrivateRunEnv &operator=(const PrivateRunEnv &) = delete;
    ~PrivateRunEnv()
    {
        unevrelaydLogType = savedType_;
        unevrelaydLogLevel = savedLevel_;
        setenv("PATH", savedPath_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::string &dir() const { return dir_; }

private:
    uint16_t savedType_;
    uint16_t savedLevel_;
    std::string savedPath_;
    std::string dir_;
};

// SIGALRM every intervalUs microseconds, without SA_RESTART, so that every
// alarm interrupts whatever call is waiting; counted in alarms().
class AlarmStorm {
public:
    explicit AlarmStorm(long intervalUs)
    {
        count() = 0;
        struct sigaction sa {};
        sa.sa_handler = [](int) { count() = count() + 1; };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        const struct itimerval every {{0, intervalUs}, {0, intervalUs}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    AlarmStorm(const AlarmStorm &) = delete;
    AlarmStorm &operator=(const AlarmStorm &) = delete;
    ~AlarmStorm() { stop(); }

    // Ends the storm; the count stays.
    void stop()
    {
        const struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    static int alarms() { return count(); }

private:
    static volatile sig_atomic_t &count()
    {
        static volatile sig_atomic_t n = 0;
        return n;
    }
    struct sigaction old_ {};
};

// True when every child has been waited for.
inline bool noChildLeft()
{
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}
