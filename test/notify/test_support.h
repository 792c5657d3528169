// Helpers shared by the unit tests of the notification channel and the PPA
// decoder: console capture and a private environment for child processes.
#pragma once

#include "core/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
