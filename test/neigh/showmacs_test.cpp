// The bridge's forwarding listing read from a real child: a stand-in brctl
// on PATH, read whole however large and whatever signals come, and the
// lines of a brctl that cannot be started or fails.
#include "checks_support.h"
#include "children.h"

#include "neigh/chain.h"
#include "neigh/checks.h"
#include "neigh/queue.h"
#include "owners.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void writeScript(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// A stand-in brctl that prints EVR_BRCTL_OUT after a pause (so that reads
// get interrupted) and lingers after closing its output (so that the wait
// for its end is interrupted too).
class Showmacs : public ::testing::Test, protected FreshNeighbours {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/evr-brctl-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_.set((dir_ + ":" + path_.old()).c_str());
    }
    void TearDown() override
    {
        std::system(("rm -rf " + dir_).c_str());
    }
    void installBrctl(const std::string &body) { writeScript(dir_ + "/brctl", body); }
    void installListing(const char *text)
    {
        listing_.set(text);
        installBrctl("[ \"$*\" = \"showmacs br-lan\" ] || exit 1\nsleep 0.2\nprintf '%b' \"$EVR_BRCTL_OUT\"\n"
                     "exec >&-\nsleep 0.2\n");
    }
    // Answers one due change with kMac from a listing read now.
    evrelayd_station answer()
    {
        dropPending();
        EXPECT_EQ(queue.queue(dueChange(kMac)), 0);
        // On the real clock: the real child's bound is on it.
        evrelayd_answerDueStations(queue, listing, evrelayd_monotonicNs());
        awaitChild(listing.child());
        return *queue.head();
    }

    std::string dir_;
    ScopedEnv path_{"PATH", getenv("PATH")};
    ScopedEnv listing_{"EVR_BRCTL_OUT", nullptr};
};

TEST_F(Showmacs, AnswersUnderSignals)
{
    struct Row {
        const char *name, *listing;
        uint32_t wired, mine;
    };
    const Row rows[] = {
        {"station on eth0", "port name\tmac addr\t\tis local?\tageing timer\neth0\t00:11:22:33:44:55\tno\t\t  1.00\n",
         1, 0},
        {"own address on wlan0", "wlan0\t00:11:22:33:44:55\tyes\t\t  0.00\n", 0, 1},
        {"other addresses only", "eth0\t00:11:22:33:44:66\tyes\t\t  0.00\nwlan0\t00:11:22:33:44:77\tno\t\t  2.00\n", 0,
         0},
        {"empty listing", "", 0, 0},
    };
    const AlarmStorm storm(10000); // every 10 ms
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        installListing(r.listing);
        uint32_t wired = 2, mine = 2;
        const auto lines = console([&] {
            const evrelayd_station st = answer();
            wired = ostrel_check_interface_is_ethernet(st);
            mine = ostrel_check_MAC_is_mine(st);
        });
        EXPECT_EQ(wired, r.wired);
        EXPECT_EQ(mine, r.mine);
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(noChildLeft()) << "brctl was not waited for";
    }
}

// A forwarding table of 10,000 entries is read whole: the station is last.
TEST_F(Showmacs, LargeTableReadWhole)
{
    installBrctl("i=0\nwhile [ $i -lt 10000 ]; do\n"
                 "  printf 'lan1\\t02:00:00:00:%02x:%02x\\tno\\t\\t 1.00\\n' $((i / 256)) $((i % 256)); i=$((i + 1))\n"
                 "done\nprintf 'eth0\\t00:11:22:33:44:55\\tno\\t\\t 1.00\\n'\n");
    const evrelayd_station st = answer();
    EXPECT_EQ(ostrel_check_interface_is_ethernet(st), 1U);
    EXPECT_TRUE(noChildLeft());
}

// brctl cannot be started (not on PATH, or no descriptor left for its pipe),
// or it fails: one line says so; each test then gives what a pipeline that
// could not start gave, eth0 and foreign, after the line naming the pipeline.
TEST_F(Showmacs, CannotStartOrFails)
{
    struct Row {
        const char *name;
        const char *brctl; // its body, or none on PATH
        bool noDescriptor;
        const char *func, *line;
    };
    const Row rows[] = {
        {"brctl missing", nullptr, false, "evrelayd_childNotStarted", "Error 2: Unable to start [brctl showmacs br-lan]\n"},
        {"no descriptor left", "exit 0\n", true, "evrelayd_childNotStarted",
         "Error 24: Unable to start [brctl showmacs br-lan]\n"},
        {"brctl fails", "printf 'eth0\\t00:11:22:33:44:55\\tno\\n'\nexit 1\n", false, "evrelayd_listingEndedWell",
         "[brctl showmacs br-lan] failed with status 1\n"},
        {"brctl killed", "printf 'eth0\\t00:11:22:33:44:55\\tno\\n'\nkill -9 $$\n", false, "evrelayd_listingEndedWell",
         "[brctl showmacs br-lan] ended by signal 9\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.brctl != nullptr)
            installBrctl(r.brctl);
        else
            unlink((dir_ + "/brctl").c_str());
        int status = -1;
        const auto lines = console([&] {
            const pid_t pid = fork();
            if (pid == 0) {
                if (r.noDescriptor) {
                    const struct rlimit none {0, 0};
                    setrlimit(RLIMIT_NOFILE, &none);
                }
                const evrelayd_station st = answer();
                const uint32_t wired = ostrel_check_interface_is_ethernet(st);
                const uint32_t mine = ostrel_check_MAC_is_mine(st);
                _exit(static_cast<int>(wired << 1 | mine));
            }
            waitpid(pid, &status, 0);
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << "eth0 and foreign";
        expectFailureLines(lines, r.func, r.line);
    }
}

} // namespace
