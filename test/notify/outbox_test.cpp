// The notifications on their way to keeperd, on the platform's stand-in: what
// each end of the client makes of a notification, the waits before it is
// sent again, the order kept ones go in, and the TC changes that wait.
#include "children.h"
#include "core/core.h"
#include "core/log.h"
#include "notify/notify.h"
#include "notify/outbox.h"
#include "ppa/tcqueue.h"
#include "standin.h"
#include "station_texts.h"
#include "support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

namespace {

evrelayd_childEnd exited(int status)
{
    evrelayd_childEnd end{};
    end.status = status << 8;
    return end;
}

evrelayd_childEnd killedBy(int sig)
{
    evrelayd_childEnd end{};
    end.status = sig;
    return end;
}

evrelayd_childEnd notStarted(int error)
{
    evrelayd_childEnd end{};
    end.startError = error;
    return end;
}

evrelayd_childEnd outlived()
{
    evrelayd_childEnd end = killedBy(9);
    end.outlived = true;
    return end;
}

evrelayd_station station(const char *mac, uint32_t ipv4)
{
    evrelayd_station st{};
    st.type = RTM_NEWNEIGH;
    st.ifindex = 7;
    st.ipv4 = ipv4;
    st.kind = NOTIFY_ARP_CHANGE;
    snprintf(st.ifname, sizeof(st.ifname), "br-lan");
    macBytes(mac, st.mac);
    return st;
}

// The seconds of the outage that its end's line says, -1 for no such line.
double outageSeconds(const std::string &out)
{
    const std::string said = "}:keeperd reached again after ";
    const size_t at = out.find(said);
    return at == std::string::npos ? -1 : std::stod(out.substr(at + said.size()));
}

// The JSON texts of the clients started since the last call.
std::vector<std::string> sentSince(size_t &seen)
{
    std::vector<std::string> texts;
    const auto &started = evrelayd_standin().started;
    for (; seen < started.size(); ++seen)
        texts.push_back(started[seen].back());
    return texts;
}

class Outbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        evrelayd_resetStandin();
        t0_ = evrelayd_monotonicNs();
        outbox_.tell([](void *owner, const evrelayd_station &told) {
            static_cast<Outbox *>(owner)->delivered_.push_back(told);
        }, this);
    }
    void TearDown() override { evrelayd_resetStandin(); }

    // A station notification keeperd took since the last call, the oldest
    // first: false when there is none.
    bool takeDelivered(evrelayd_station &told)
    {
        if (delivered_.empty())
            return false;
        told = delivered_.front();
        delivered_.erase(delivered_.begin());
        return true;
    }

    int64_t at(double seconds) const { return t0_ + static_cast<int64_t>(seconds * 1e9); }
    // Serves the deliveries at that time; what it wrote.
    std::string serve(double seconds)
    {
        ConsoleCapture out;
        serveDeliveriesAndClients(outbox_, at(seconds));
        tc_.serve();
        return out.text();
    }

    PrivateRunEnv env_{EVR_INFO};
    int64_t t0_ = 0;
    evrelayd_outbox outbox_;
    evrelayd_tcQueue tc_{outbox_};
    std::vector<evrelayd_station> delivered_;
};

// Every way a client can end: which are delivered, which kept and sent
// again (keeperd was not reached), which sent once more (the call reached
// keeperd and failed), which refused (said with keeperd's own status, never
// sent again).
TEST_F(Outbox, EachEndOfTheClient)
{
    struct Row {
        const char *what;
        evrelayd_childEnd end;
        evrelayd_delivery delivery;
        const char *line; // what the end's line says, "" for none
    };
    // A client that cannot start has its own line too.
    const auto linesOf = [](const Row &row) { return row.line[0] == '\0' ? 0U : row.end.startError != 0 ? 2U : 1U; };
    const Row rows[] = {
        {"delivered", exited(0), EVR_DELIVERED, ""},
        {"no bus", exited(255), EVR_UNREACHABLE, "keeperd unreachable (status 255)"},
        {"look-up: keeperd not registered", exited(4), EVR_UNREACHABLE, "keeperd unreachable (status 4)"},
        {"look-up: the bus went away", exited(10), EVR_UNREACHABLE, "keeperd unreachable (status 10)"},
        {"look-up: no answer", exited(7), EVR_UNREACHABLE, "keeperd unreachable (status 7)"},
        {"look-up: any other status", exited(9), EVR_UNREACHABLE, "keeperd unreachable (status 9)"},
        {"call: keeperd not found", exited(252), EVR_FAILED, ""},
        {"call: connection broke", exited(246), EVR_FAILED, ""},
        {"call: no answer in time", exited(249), EVR_FAILED, ""},
        {"killed at its bound", outlived(), EVR_UNREACHABLE, "keeperd unreachable (ubus killed at its bound)"},
        {"killed by someone else", killedBy(15), EVR_UNREACHABLE, "keeperd unreachable (ubus ended by signal 15)"},
        {"could not start: no process", notStarted(EAGAIN), EVR_UNREACHABLE,
         "keeperd unreachable (ubus could not be started)"},
        {"could not start: no client", notStarted(ENOENT), EVR_UNREACHABLE,
         "keeperd unreachable (ubus could not be started)"},
        {"invalid argument", exited(254), EVR_REFUSED, "keeperd refused NOTIFY_ARP_CHANGE with status 2"},
        {"method not found", exited(253), EVR_REFUSED, "keeperd refused NOTIFY_ARP_CHANGE with status 3"},
        {"unknown error", exited(247), EVR_REFUSED, "keeperd refused NOTIFY_ARP_CHANGE with status 9"},
        {"parse error", exited(244), EVR_REFUSED, "keeperd refused NOTIFY_ARP_CHANGE with status 12"},
    };
    const auto sentAgain = [](const Row &row) { return row.delivery == EVR_UNREACHABLE || row.delivery == EVR_FAILED; };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(evrelayd_deliveryOf(row.end), row.delivery);
        evrelayd_resetStandin();
        evrelayd_standin().ends = {row.end, exited(0)};
        const evrelayd_station st = station("02:00:00:00:00:01", 0x0a01a8c0);
        ASSERT_TRUE(outbox_.maySend(&st));
        std::string out;
        {
            ConsoleCapture capture;
            outbox_.start(NOTIFY_ARP_CHANGE, "{\"notify_id\": 34}", &st);
            out = capture.text();
        }
        out += serve(0);
        EXPECT_EQ(countOf(out, "evrelayd{"), linesOf(row)) << out;
        EXPECT_NE(out.find(row.line), std::string::npos) << out;
        EXPECT_EQ(outbox_.held(), row.delivery == EVR_UNREACHABLE);
        if (row.delivery == EVR_REFUSED) {
            EXPECT_NE(out.find("[ERROR] evrelayd{evrelayd_refusedDelivery, "), std::string::npos) << out;
            EXPECT_NE(out.find(", not sent again: {\"notify_id\": 34}\n"), std::string::npos) << out;
        }
        // Kept ones, and failed ones, go again after a second, and only they.
        EXPECT_EQ(outbox_.idle(), !sentAgain(row));
        serve(2);
        out = serve(2);
        EXPECT_EQ(evrelayd_standin().started.size(), sentAgain(row) ? 2U : 1U);
        if (row.delivery == EVR_UNREACHABLE) {
            EXPECT_NE(out.find("[NOTICE] evrelayd{evrelayd_endOutage, "), std::string::npos) << out;
            EXPECT_NE(out.find("}:keeperd reached again after "), std::string::npos) << out;
            EXPECT_NE(out.find(" s, notifications delivered late: 1\n"), std::string::npos) << out;
        }
        EXPECT_FALSE(outbox_.held());
        evrelayd_station told{};
        EXPECT_EQ(takeDelivered(told), row.delivery != EVR_REFUSED);
        EXPECT_TRUE(outbox_.maySend(&st));
    }
}

// After 1 s, then waits that double up to 5 s; nothing is sent in between,
// and no line is written for a try that fails again.
TEST_F(Outbox, WaitsDoubleUpToFiveSeconds)
{
    evrelayd_standin().ends = {exited(255), notStarted(EAGAIN), exited(4), outlived(), exited(10), exited(0)};
    const evrelayd_station st = station("02:00:00:00:00:01", 0x0a01a8c0);
    outbox_.start(NOTIFY_ARP_CHANGE, "{}", &st);
    std::string out = serve(0);
    EXPECT_EQ(countOf(out, "[ERROR]"), 1U) << out;
    const double tries[] = {1, 3, 7, 12, 17};
    for (const double when : tries) {
        SCOPED_TRACE(when);
        EXPECT_EQ(outbox_.dueNs(), at(when));
        const size_t before = evrelayd_standin().started.size();
        out = serve(when - 0.001);
        EXPECT_EQ(evrelayd_standin().started.size(), before);
        out += serve(when);
        EXPECT_EQ(evrelayd_standin().started.size(), before + 1);
        out += serve(when);
        if (when < 17) {
            EXPECT_EQ(out, "");
            EXPECT_TRUE(outbox_.held());
        }
    }
    // From the first call, made a moment after t0_.
    EXPECT_NEAR(outageSeconds(out), 17.0, 0.05) << out;
    EXPECT_NE(out.find(" s, notifications delivered late: 1\n"), std::string::npos) << out;
    EXPECT_EQ(outbox_.dueNs(), kNever);
}

// Four on their way at once; those that fail are kept and go again in the
// order they were made, one at a time, and nothing new goes meanwhile. One
// station's notifications go one after the other; TC changes too.
TEST_F(Outbox, KeptOnesGoInTheirOrder)
{
    const evrelayd_station a = station("02:00:00:00:00:0a", 0x0a01a8c0);
    const evrelayd_station b = station("02:00:00:00:00:0b", 0x0b01a8c0);
    const evrelayd_station c = station("02:00:00:00:00:0c", 0);
    const evrelayd_station sameIp = station("02:00:00:00:00:0d", 0x0b01a8c0);
    evrelayd_standin().ends = {exited(255), exited(0), exited(4), exited(0), exited(0), exited(0)};
    evrelayd_standin().running = true;
    size_t seen = 0;
    ASSERT_TRUE(outbox_.maySend(&a));
    outbox_.start(NOTIFY_ARP_CHANGE, "a", &a);
    EXPECT_FALSE(outbox_.maySend(&a));
    EXPECT_TRUE(outbox_.maySend(&b));
    outbox_.start(NOTIFY_ARP_CHANGE, "b", &b);
    EXPECT_FALSE(outbox_.maySend(&sameIp)); // the same address on the same interface
    EXPECT_TRUE(outbox_.maySend(&c));
    outbox_.start(NOTIFY_ARP_CHANGE, "c", &c);
    EXPECT_TRUE(outbox_.maySend(nullptr));
    outbox_.start(NOTIFY_TC_CHANGE, "tc1", nullptr);
    EXPECT_FALSE(outbox_.maySend(nullptr)); // one TC change at a time
    EXPECT_FALSE(outbox_.maySend(&sameIp)); // no client left
    EXPECT_EQ(sentSince(seen), (std::vector<std::string>{"a", "b", "c", "tc1"}));

    evrelayd_standin().running = false;
    serve(0); // a and c failed, b and tc1 got there
    EXPECT_TRUE(outbox_.held());
    EXPECT_FALSE(outbox_.maySend(&sameIp));
    EXPECT_FALSE(outbox_.maySend(nullptr));
    ASSERT_NE(outbox_.outgoing(7, 0x0a01a8c0), nullptr); // kept: still on its way
    EXPECT_EQ(macText(outbox_.outgoing(7, 0x0a01a8c0)->mac), "02:00:00:00:00:0a");
    evrelayd_station told{};
    ASSERT_TRUE(takeDelivered(told));
    EXPECT_EQ(macText(told.mac), "02:00:00:00:00:0b");
    EXPECT_FALSE(takeDelivered(told));

    // A TC change made meanwhile waits behind them.
    const evrelayd_ppaEvent tc{{"ptm"}, {"load"}, {"bonded"}, 2};
    tc_.send(tc);
    EXPECT_EQ(sentSince(seen), std::vector<std::string>{});
    serve(1);
    EXPECT_EQ(sentSince(seen), std::vector<std::string>{"a"});
    const std::string out = serve(1) + serve(1) + serve(1);
    EXPECT_EQ(sentSince(seen).size(), 2U); // c, then the TC change
    EXPECT_EQ(evrelayd_standin().started[5].back(), "c");
    EXPECT_NE(evrelayd_standin().started[6].back().find("\"pv1\": \"ptm\""), std::string::npos);
    EXPECT_NEAR(outageSeconds(out), 1.0, 0.05) << out;
    EXPECT_NE(out.find(" s, notifications delivered late: 2\n"), std::string::npos) << out;
    EXPECT_FALSE(outbox_.held());
}

// TC changes wait while a notification is kept: in their order, at most
// the bound, the oldest dropped with a line.
TEST_F(Outbox, WaitingTcChangesAreBounded)
{
    evrelayd_standin().ends = {exited(255)};
    outbox_.start(NOTIFY_TC_CHANGE, "first", nullptr);
    serve(0);
    ASSERT_TRUE(outbox_.held());
    std::string out;
    {
        ConsoleCapture capture;
        for (int line = 1; line <= static_cast<int>(kTcQueueBound) + 1; ++line)
            tc_.send(evrelayd_ppaEvent{{"ptm"}, {"load"}, {"bonded"}, line});
        out = capture.text();
    }
    EXPECT_EQ(countOf(out, "evrelayd{"), 1U) << out;
    EXPECT_NE(out.find("[ERROR] evrelayd{evrelayd_dropOldestTcChange, "), std::string::npos) << out;
    EXPECT_NE(out.find("}:More than 16 TC changes wait for keeperd, the oldest dropped: tc_mode [ptm] action [load] "
                       "bonding_status [bonded] line_number [1]\n"),
              std::string::npos)
        << out;
    for (int i = 0; i < 2 * static_cast<int>(kTcQueueBound) + 4; ++i)
        serve(1);
    const auto &started = evrelayd_standin().started;
    ASSERT_EQ(started.size(), kTcQueueBound + 2);
    EXPECT_EQ(started[1].back(), "first");
    for (size_t i = 0; i < kTcQueueBound; ++i) {
        const std::string line = "\"pv4\": \"" + std::to_string(i + 2) + "\"";
        EXPECT_NE(started[i + 2].back().find(line), std::string::npos) << started[i + 2].back();
    }
}

// A call that reached keeperd and failed goes once more a second later,
// while the other stations go on; failed again, it is set aside with one
// line. Once keeperd takes a notification again, what was set aside is to
// be told anew.
TEST_F(Outbox, FailedCallGoesOnceMoreThenAside)
{
    const evrelayd_station a = station("02:00:00:00:00:0a", 0x0a01a8c0);
    const evrelayd_station b = station("02:00:00:00:00:0b", 0x0b01a8c0);
    evrelayd_standin().ends = {exited(252), exited(0), exited(249), exited(0)};
    size_t seen = 0;
    std::string out;
    {
        ConsoleCapture capture;
        outbox_.start(NOTIFY_ARP_CHANGE, "a", &a);
        out = capture.text();
    }
    out += serve(0);
    EXPECT_FALSE(outbox_.held());
    EXPECT_FALSE(outbox_.maySend(&a)); // its station waits behind it
    ASSERT_TRUE(outbox_.maySend(&b));  // nobody else does
    outbox_.start(NOTIFY_ARP_CHANGE, "b", &b);
    out += serve(0.5);
    EXPECT_EQ(outbox_.dueNs(), at(1));
    out += serve(1);
    EXPECT_EQ(sentSince(seen), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(countOf(out, "evrelayd{"), 1U) << out;
    EXPECT_NE(out.find("[ERROR] evrelayd{evrelayd_failedDelivery, "), std::string::npos) << out;
    EXPECT_NE(out.find("}:keeperd failed NOTIFY_ARP_CHANGE twice, last with status 7, not sent again: a\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(outbox_.idle());
    EXPECT_TRUE(outbox_.maySend(&a));
    EXPECT_FALSE(outbox_.takeTellAgain(at(1))); // b got there before a was set aside
    EXPECT_EQ(outbox_.dueNs(), at(31));
    serve(5);
    EXPECT_EQ(sentSince(seen), std::vector<std::string>{});

    outbox_.start(NOTIFY_ARP_CHANGE, "a2", &a);
    serve(6);
    EXPECT_TRUE(outbox_.takeTellAgain(at(6)));
    EXPECT_FALSE(outbox_.takeTellAgain(at(40)));
    EXPECT_EQ(outbox_.dueNs(), kNever);
}

// With nothing else to show that keeperd takes notifications again, what
// was set aside is told anew 30 s later.
TEST_F(Outbox, SetAsideIsToldAnewAfterAWhile)
{
    const evrelayd_station a = station("02:00:00:00:00:0a", 0x0a01a8c0);
    evrelayd_standin().ends = {exited(252), exited(252)};
    outbox_.start(NOTIFY_ARP_CHANGE, "a", &a);
    serve(0);
    serve(1);
    EXPECT_FALSE(outbox_.takeTellAgain(at(30.9)));
    EXPECT_TRUE(outbox_.takeTellAgain(at(31)));
    EXPECT_FALSE(outbox_.takeTellAgain(at(62)));
}

// A TC change set aside, or a message refused, leaves nothing in doubt.
TEST_F(Outbox, OnlyAStationSetAsideIsToldAnew)
{
    const evrelayd_station a = station("02:00:00:00:00:0a", 0x0a01a8c0);
    evrelayd_standin().ends = {exited(246), exited(246), exited(254), exited(0)};
    outbox_.start(NOTIFY_TC_CHANGE, "tc", nullptr);
    serve(0);
    serve(1);
    outbox_.start(NOTIFY_ARP_CHANGE, "a", &a);
    serve(2);
    outbox_.start(NOTIFY_ARP_CHANGE, "a2", &a);
    serve(3);
    EXPECT_EQ(evrelayd_standin().started.size(), 4U);
    EXPECT_FALSE(outbox_.takeTellAgain(at(40)));
}

// A call unanswered for the client's whole 30 s left keeperd with the
// message: after the second such call the station counts as told, and
// nothing is in doubt. keeperd's own answer of a time-out comes at once.
TEST_F(Outbox, SlowKeeperdHasTheMessage)
{
    const evrelayd_station a = station("02:00:00:00:00:0a", 0x0a01a8c0);
    evrelayd_standin().ends = {exited(249), exited(249), exited(0)};
    outbox_.start(NOTIFY_ARP_CHANGE, "a", &a);
    serve(30);
    evrelayd_standin().running = true;
    serve(31);
    EXPECT_EQ(evrelayd_standin().started.size(), 2U);
    evrelayd_standin().running = false;
    const std::string out = serve(61.1);
    EXPECT_NE(out.find("}:keeperd failed NOTIFY_ARP_CHANGE twice, last with status 7, not sent again: a\n"),
              std::string::npos)
        << out;
    evrelayd_station told{};
    ASSERT_TRUE(takeDelivered(told));
    EXPECT_EQ(macText(told.mac), "02:00:00:00:00:0a");
    outbox_.start(NOTIFY_ARP_CHANGE, "a2", &a);
    serve(62);
    EXPECT_FALSE(outbox_.takeTellAgain(at(100)));
}

// An outage counts from the first call that failed in it, and a client
// killed at its bound has no line of its own: the outage's one line says it.
TEST_F(Outbox, OutageCountsFromItsFirstFailedCall)
{
    const evrelayd_station a = station("02:00:00:00:00:0a", 0x0a01a8c0);
    evrelayd_standin().ends = {exited(0), exited(0)};
    evrelayd_standin().running = true;
    outbox_.start(NOTIFY_ARP_CHANGE, "a", &a);
    std::string out = serve(34.9);
    EXPECT_EQ(out, "");
    out = serve(35.1);
    EXPECT_EQ(countOf(out, "evrelayd{"), 1U) << out;
    EXPECT_NE(out.find("}:keeperd unreachable (ubus killed at its bound), notifications are kept and sent again\n"),
              std::string::npos)
        << out;
    evrelayd_standin().running = false;
    out = serve(36.1) + serve(36.1);
    EXPECT_NEAR(outageSeconds(out), 36.1, 0.05) << out; // not the 1 s since the kill
}

} // namespace
