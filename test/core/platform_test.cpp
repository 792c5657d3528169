// The system's platform and a child looked after as the loop does it: how
// each ends, within its bound whatever signals come, its process group
// killed with it, its output read whole; a program that cannot be started
// told by its errno; and the signals the daemon takes: a stop held back but
// in the loop's wait, its function
// run once the children are reaped, and children that start with no
// signal blocked whatever the daemon holds back.
#include "core/core.h"
#include "core/platform.h"
#include "children.h"
#include "support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int64_t kBoundNs = kNsPerSecond * 3 / 10;

// Ended: no process, or a zombie of no one of ours.
bool ended(int pid)
{
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// Waits for a condition, never longer than a few seconds.
template <typename Pred> bool eventually(Pred pred)
{
    for (int i = 0; i < 200 && !pred(); ++i)
        usleep(10000);
    return pred();
}

void collect(const char *data, size_t len, void *arg)
{
    static_cast<std::string *>(arg)->append(data, len);
}

struct Over {
    bool told;
    evrelayd_childEnd end;
};

void noteOver(void *owner, const evrelayd_childEnd &end, int64_t /*nowNs*/)
{
    *static_cast<Over *>(owner) = Over{true, end};
}

constexpr evrelayd_childJob kShortJob{"short child", kBoundNs, noteOver, true};
constexpr evrelayd_childJob kLongJob{"long child", 10 * kNsPerSecond, noteOver, true};

// Started and looked after as the loop does it; its output, when read, into
// output. It is handed back exactly once.
evrelayd_childEnd runAsTheLoop(const evrelayd_childJob &job, const char *file, const char *const *argv,
                               std::string *output = nullptr)
{
    Over over{};
    evrelayd_child child;
    if (output != nullptr)
        child.startReading(job, &over, file, argv, collect, output, evrelayd_monotonicNs());
    else
        child.start(job, &over, file, argv, EVR_OUT_INHERIT, evrelayd_monotonicNs());
    awaitChild(child);
    EXPECT_TRUE(over.told);
    return over.end;
}

struct Row {
    const char *name, *script;
    bool reading;
    bool outlived;
    int exitCode; // when it ends by itself
    const char *output;
};

// Runs the row's script, its SLEEPER written with a file's path, and checks
// how it ended.
void runRow(const Row &r, const std::string &sleeper)
{
    std::string script = r.script;
    for (size_t at; (at = script.find("SLEEPER")) != std::string::npos;)
        script.replace(at, 7, sleeper);
    unlink(sleeper.c_str());
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    const evrelayd_childEnd end = runAsTheLoop(kShortJob, "/bin/sh", argv, r.reading ? &output : nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(end.startError, 0);
    EXPECT_EQ(end.readError, 0);
    EXPECT_EQ(end.outlived, r.outlived);
    EXPECT_EQ(output, r.output);
    if (r.outlived) {
        // At the bound: not cut short, and not later, when the child would end.
        EXPECT_GE(took, std::chrono::nanoseconds(kBoundNs));
        EXPECT_LT(took, std::chrono::seconds(4));
    } else {
        EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == r.exitCode);
    }
    int pid = 0;
    if (std::ifstream(sleeper) >> pid) {
        EXPECT_TRUE(eventually([pid] { return ended(pid); })) << "its group lives on";
    }
    EXPECT_TRUE(noChildLeft());
}

// Without signals (a read that blocks would outlast the bound), and in a
// storm of them (a wait that they cut short would end before it).
TEST(Children, EndWithinTheirBound)
{
    char dir[] = "/tmp/evr-children-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string sleeper = std::string(dir) + "/sleeper";
    const Row rows[] = {
        {"ends by itself", "exit 3", false, false, 3, ""},
        {"outlives its bound", "exec sleep 5", false, true, 0, ""},
        {"leaves a child in its group", "sleep 5 & echo $! >SLEEPER; wait", false, true, 0, ""},
        {"its output read whole", "printf 'a\\nb'", true, false, 0, "a\nb"},
        {"keeps its output open past the bound", "echo x; sleep 5 & echo $! >SLEEPER; wait", true, true, 0, "x\n"},
    };
    for (const bool storming : {false, true}) {
        AlarmStorm storm(storming ? 5000 : 0); // every 5 ms
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (storming ? ", under signals" : ""));
            runRow(r, sleeper);
        }
        storm.stop();
        EXPECT_EQ(AlarmStorm::alarms() > 50, storming);
    }
    unlink(sleeper.c_str());
    rmdir(dir);
}

TEST(Children, ProgramThatCannotStartIsTold)
{
    const char *const argv[] = {"evr-no-such-program", nullptr};
    ScopedEnv path("PATH", "/nonexistent");
    for (const bool reading : {false, true}) {
        std::string output;
        const evrelayd_childEnd end = runAsTheLoop(kShortJob, argv[0], argv, reading ? &output : nullptr);
        EXPECT_EQ(end.startError, ENOENT) << reading;
        EXPECT_TRUE(noChildLeft());
    }
}

// In a child of the test, as the daemon, its signals taken: a child that
// writes its own signal mask, then a stop raised outside any wait and a
// wait for a sleeper as the loop's. The stop comes in the wait: it kills the sleeper,
// runs its function once it is reaped, and ends the process as SIGTERM
// would.
TEST(Children, StopWaitsForAWaitAndRunsItsFunctionLast)
{
    char dir[] = "/tmp/evr-stop-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    static std::string where;
    where = dir;
    const auto note = [](const char *name, const char *text) {
        const int fd = open((where + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        (void)!write(fd, text, strlen(text));
        close(fd);
    };
    const pid_t pid = fork();
    if (pid == 0) {
        evrelayd_takeSignals();
        static void (*noteIt)(const char *, const char *) = note;
        evrelayd_atStop([] { noteIt("stop", waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? "reaped" : "-"); });
        const std::string script = "grep -E '^Sig(Blk|Ign)' /proc/self/status >" + where + "/child";
        const char *const mask[] = {"sh", "-c", script.c_str(), nullptr};
        (void)runAsTheLoop(kLongJob, "/bin/sh", mask);
        (void)raise(SIGTERM);
        note("held", "held");
        const char *const sleeper[] = {"sleep", "5", nullptr};
        (void)runAsTheLoop(kLongJob, "sleep", sleeper);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const auto text = [](const char *name) {
        std::ifstream in(where + "/" + name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(text("child"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(text("held"), "held");
    EXPECT_EQ(text("stop"), "reaped");
    std::filesystem::remove_all(where);
}

} // namespace
