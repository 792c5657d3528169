// Helpers shared by the unit tests: console capture, environment variables
// set for a scope, a private environment for child processes, a storm of
// signals and the check for zombies.
#pragma once

#include "core/log.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// Sets one environment variable (unsets it for null) for the lifetime of the
// object; its old value, or its absence, comes back at the end. TZ takes
// effect at once.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        set(value);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv() { set(had_ ? old_.c_str() : nullptr); }

    void set(const char *value)
    {
        if (value != nullptr)
            setenv(name_.c_str(), value, 1);
        else
            unsetenv(name_.c_str());
        if (name_ == "TZ")
            tzset();
    }
    // The value the variable had before, empty when it had none.
    const std::string &old() const { return old_; }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// Console sink only at the given threshold, and PATH on a fresh empty
// directory; everything is restored, and the directory removed, at the end.
class PrivateRunEnv {
public:
    explicit PrivateRunEnv(uint16_t level)
        : savedType_(unevrelaydLogType), savedLevel_(unevrelaydLogLevel), dir_(makeDir()), path_("PATH", dir_.c_str())
    {
        unevrelaydLogType = 2;
        unevrelaydLogLevel = level;
    }
    PrivateRunEnv(const PrivateRunEnv &) = delete;
    PrivateRunEnv &operator=(const PrivateRunEnv &) = delete;
    ~PrivateRunEnv()
    {
        unevrelaydLogType = savedType_;
        unevrelaydLogLevel = savedLevel_;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::string &dir() const { return dir_; }

private:
    static std::string makeDir()
    {
        char dir[] = "/tmp/evr-unit-XXXXXX";
        return mkdtemp(dir) != nullptr ? dir : "";
    }

    uint16_t savedType_;
    uint16_t savedLevel_;
    std::string dir_;
    ScopedEnv path_;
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
