// Our /dev/log client against glibc's syslog, byte for byte, and what
// it does when the reader stops taking records or goes away. Each test runs
// in a child with a private /dev (a mount namespace; root only) whose
// /dev/log is a datagram socket of the test.
#include "core/log.h"
#include "syslog_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kSep = '\x1e'; // between records in the child's report

int bindLog()
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/dev/log");
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0)
        _exit(3);
    return fd;
}

// Every record waiting at the reader, each followed by kSep.
std::string drain(int reader)
{
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(reader, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
        out += kSep;
    }
}

// Runs fn(reader) in the child, the gate set to syslog only at the built-in
// threshold, and returns the text fn returned.
std::string inLogNamespace(const std::function<std::string(int)> &fn)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("evr-dev", "/dev", "tmpfs", 0, "mode=755") != 0)
            _exit(2);
        unevrelaydLogType = 1;
        unevrelaydLogLevel = 5;
        const std::string out = fn(bindLog());
        (void)!write(pipeFds[1], out.data(), out.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        out.append(buf, static_cast<size_t>(n > 0 ? n : 0));
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t end = s.find(kSep); end != std::string::npos; end = s.find(kSep, at)) {
        parts.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The two records that write() makes, glibc's and ours, made again while the
// second changed meanwhile, so that their time stamps agree.
std::string pairInOneSecond(int reader, const std::function<void()> &write)
{
    for (int attempt = 0;; ++attempt) {
        const time_t before = time(nullptr);
        write();
        std::string pair = drain(reader);
        if (time(nullptr) == before || attempt == 2)
            return pair;
    }
}

class SyslogClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a mount namespace of our own takes root";
    }
};

// Our client writes glibc's records, which the daemon's log readers know;
// musl's differ (no program name before openlog, a line feed added).
TEST_F(SyslogClient, RecordsAreGlibcsByteForByte)
{
#ifndef __GLIBC__
    GTEST_SKIP() << "compares with glibc's syslog, and this C library is another";
#endif
    struct Case {
        bool openFirst; // openlog before this record, for both clients
        int priority;
        const char *text;
    };
    const Case cases[] = {
        // Before openlog: the program's name and LOG_USER.
        {false, LOG_DEBUG, "evrelayd{main, 12}:START_FUNCTION \n"},
        {false, LOG_ERR, "no line feed"},
        {true, LOG_ERR, "evrelayd{ostrel_get_bridge_addr, 106}:can NOT GET bridge IP address\n"},
        {false, LOG_CRIT, ""},
        {false, LOG_WARNING, "evrelayd{f, 1}:q'\"\\x \xc3\xa4\t\x01 end\n"},
        {false, LOG_LOCAL3 | LOG_INFO, "a facility of its own"},
        {false, LOG_DEBUG, "%s"},
    };
    const std::string out = inLogNamespace(
        [&](int reader) {
            // The test program's argv[0], as main passes its own.
            evrelayd_keepProgramName(program_invocation_name);
            std::string report;
            for (const Case &c : cases) {
                if (c.openFirst) {
                    openlog("evrelayd", 0, LOG_DAEMON);
                    evrelayd_openlog("evrelayd", LOG_DAEMON);
                }
                report += pairInOneSecond(reader, [&c] { evrSyslogBoth(c.priority, c.text); });
            }
            return report;
        });
    const std::vector<std::string> records = split(out);
    ASSERT_EQ(records.size(), 2 * std::size(cases)) << out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(records[2 * i + 1], records[2 * i]);
    }
    EXPECT_EQ(records[1].rfind("<15>", 0), 0U) << records[1];
    EXPECT_NE(records[1].find(" syslog_test: evrelayd{main, 12}:"), std::string::npos) << records[1];
    EXPECT_EQ(records[5].rfind("<27>", 0), 0U) << records[5];
    EXPECT_NE(records[5].find(" evrelayd: evrelayd{ostrel_get_bridge_addr"), std::string::npos) << records[5];
}

// Starts syslog_argv0 with argv0 as its argv[0] (null: an empty vector).
// Under qemu-user, which runs a cross build's unit tests, it is started
// through the emulator, which sets its argv[0] (-0) but cannot give an
// empty vector: that case is "" there, as Linux makes of one.
[[noreturn]] void startNamed(const char *argv0)
{
    // The emulator's words (a toolchain file may give it as a list, such as
    // "env QEMU_LD_PREFIX=/ qemu-s390x"); none on the build machine.
    const char *const emulator[] = {EVR_SYSLOG_ARGV0_EMULATOR nullptr};
    char bin[] = EVR_SYSLOG_ARGV0_BIN;
    char *const name = const_cast<char *>(argv0);
    if (emulator[0] == nullptr) {
        char *const argv[] = {name, nullptr};
        execv(bin, argv);
    } else {
        std::vector<const char *> argv(std::begin(emulator), std::end(emulator) - 1);
        argv.insert(argv.end(), {"-0", name != nullptr ? name : "", bin, nullptr});
        execvp(argv[0], const_cast<char *const *>(argv.data()));
    }
    _exit(127);
}

// The name before openlog is argv[0]'s last component as glibc takes it at
// start, whatever argv[0] is: a program started with it (syslog_argv0)
// writes glibc's record and ours.
TEST_F(SyslogClient, ProgramNameIsGlibcsForEveryArgv0)
{
#ifndef __GLIBC__
    GTEST_SKIP() << "compares with glibc's syslog, and this C library is another";
#endif
    struct Case {
        const char *argv0; // null: an empty argument vector
        const char *name;
    };
    const Case cases[] = {
        {"/usr/sbin/evrelayd", "evrelayd"},
        {"evrelayd", "evrelayd"},
        {"./build/test/evrelayd-debug", "evrelayd-debug"},
        {"/sbin//evrelayd", "evrelayd"},
        {"a dir/", ""}, // a trailing slash leaves nothing
        {"", ""},
        // Linux passes "" for an empty vector (older kernels a null argv[0]).
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0 != nullptr ? c.argv0 : "(no argv[0])");
        const std::string out = inLogNamespace([&c](int reader) {
            return pairInOneSecond(reader, [&c] {
                const pid_t pid = fork();
                if (pid == 0)
                    startNamed(c.argv0);
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            });
        });
        const std::vector<std::string> records = split(out);
        ASSERT_EQ(records.size(), 2U) << out;
        EXPECT_EQ(records[1], records[0]);
        EXPECT_NE(records[1].find(std::string(" ") + c.name + ": named by argv[0]\n"), std::string::npos)
            << records[1];
    }
}

// The message of a record, after "IDENT: ".
std::string message(const std::string &record)
{
    const size_t at = record.find(": ");
    return at == std::string::npos ? record : record.substr(at + 2);
}

std::vector<std::string> messages(const std::string &report)
{
    std::vector<std::string> out;
    for (const std::string &r : split(report))
        out.push_back(message(r));
    return out;
}

TEST_F(SyslogClient, StoppedReaderCostsNoWaitAndTheDropsAreCounted)
{
    const std::string out = inLogNamespace(
        [](int reader) {
            evrelayd_openlog("evrelayd", LOG_DAEMON);
            // The reader takes nothing: its queue fills, the rest is dropped.
            for (int i = 0; i < 30; ++i)
                evrelayd_logGate(EVR_ERROR, "evrelayd{%s, %d}:station %d\n", "f", 1, i);
            const std::string queued = drain(reader);
            evrelayd_logGate(EVR_ERROR, "evrelayd{%s, %d}:after\n", "f", 1);
            return queued + "|" + drain(reader);
        });
    const size_t bar = out.find('|');
    ASSERT_NE(bar, std::string::npos) << out;
    const std::vector<std::string> queued = messages(out.substr(0, bar));
    ASSERT_GE(queued.size(), 1U);
    ASSERT_LT(queued.size(), 30U);
    for (size_t i = 0; i < queued.size(); ++i)
        EXPECT_EQ(queued[i], "evrelayd{f, 1}:station " + std::to_string(i) + "\n");
    const std::vector<std::string> after = messages(out.substr(bar + 1));
    ASSERT_EQ(after.size(), 2U) << out.substr(bar + 1);
    EXPECT_EQ(after[0], "evrelayd{f, 1}:after\n");
    EXPECT_TRUE(std::regex_match(after[1], std::regex("evrelayd\\{evrelayd_log, \\d+\\}:" +
                                                      std::to_string(30 - queued.size()) +
                                                      " syslog records dropped while the log reader took none\n")))
        << after[1];
    EXPECT_EQ(split(out.substr(bar + 1))[1].rfind("<28>", 0), 0U) << "WARNING, LOG_DAEMON";
}

TEST_F(SyslogClient, ReaderThatComesBackIsReachedAgainWithItsOwnDescriptorFlags)
{
    const std::string out = inLogNamespace(
        [](int reader) {
            evrelayd_logGate(EVR_ERROR, "evrelayd{%s, %d}:first\n", "f", 1);
            std::string report = drain(reader) + "|";
            // Our client's socket: the one datagram socket besides the reader.
            for (int fd = 0; fd < 64; ++fd) {
                int type = 0;
                socklen_t len = sizeof(type);
                if (fd == reader || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM)
                    continue;
                const int flags = fcntl(fd, F_GETFL);
                    report += std::string((flags & O_NONBLOCK) != 0 ? "nonblock " : "blocking ") +
                              ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? "cloexec" : "inherited");
            }
            // A logging daemon restart: the old socket goes, a new one comes.
            close(reader);
            unlink("/dev/log");
            evrelayd_logGate(EVR_ERROR, "evrelayd{%s, %d}:while away\n", "f", 1);
            const int again = bindLog();
            evrelayd_logGate(EVR_ERROR, "evrelayd{%s, %d}:back\n", "f", 1);
            return report + "|" + drain(again);
        });
    const size_t bar1 = out.find('|');
    const size_t bar2 = out.find('|', bar1 + 1);
    ASSERT_NE(bar2, std::string::npos) << out;
    EXPECT_EQ(messages(out.substr(0, bar1)), std::vector<std::string>{"evrelayd{f, 1}:first\n"});
    EXPECT_EQ(out.substr(bar1 + 1, bar2 - bar1 - 1), "nonblock cloexec");
    const std::vector<std::string> back = messages(out.substr(bar2 + 1));
    ASSERT_EQ(back.size(), 2U) << out;
    EXPECT_EQ(back[0], "evrelayd{f, 1}:back\n");
    EXPECT_NE(back[1].find(":1 syslog records dropped while the log reader took none\n"), std::string::npos);
}

} // namespace
