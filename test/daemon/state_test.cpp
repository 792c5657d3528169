// The state file, on the platform's stand-in: what it keeps comes back
// whole (the stations in their order with their names and kinds, the TC
// changes in theirs, the one on its way first), every file that is not a
// whole one of ours is refused with one line and leaves the memory empty,
// and the writes follow the changes at most once a second.
#include "bridge/bridge.h"
#include "children.h"
#include "core/core.h"
#include "core/fd.h"
#include "core/statefile.h"
#include "daemon/state.h"
#include "neigh/known.h"
#include "notify/outbox.h"
#include "ppa/ppa.h"
#include "ppa/tcqueue.h"
#include "owners.h"
#include "standin.h"
#include "station_texts.h"
#include "support.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The copy owns its strings, so a snapshot taken before the memory is emptied can be compared with
// what a later restore brings back. Equality covers all five fields, so a restored station with
// the wrong name or kind fails too.
struct Known {
    int ifindex;
    uint32_t ipv4;
    std::string mac;
    int kind;
    std::string ifname;
    bool operator==(const Known &o) const
    {
        return ifindex == o.ifindex && ipv4 == o.ipv4 && mac == o.mac && kind == o.kind && ifname == o.ifname;
    }
};

// Stations come out in the order forEach visits them, and comparing two of these vectors therefore
// checks the order as well as the contents.
std::vector<Known> knownNow(const evrelayd_knownStations &known)
{
    // forEach takes a plain function and a void pointer, so the lambda can capture nothing. Walk
    // carries both the memory to ask for names and the vector to fill.
    struct Walk {
        const evrelayd_knownStations &known;
        std::vector<Known> found;
    } walk{known, {}};
    known.forEach(
        [](int ifindex, uint32_t ipv4, const uint8_t *mac, int kind, void *arg) {
            auto &w = *static_cast<Walk *>(arg);
            // toldOf's result is ignored: told starts value-initialised, so a station it does not
            // fill in shows up as a mismatch in the comparison.
            evrelayd_station told{};
            (void)w.known.toldOf(ifindex, ipv4, told);
            w.found.push_back({ifindex, ipv4, macText(mac), kind, told.ifname});
        },
        &walk);
    return walk.found;
}

// One line per change, easy to compare and to read in a failure: tc(2, 1, 1, 3) becomes
// "ptm/load/bonded/3" and tc(1, 0, 0, 0) becomes "atm/unload/singleline/0".
std::string tcText(const evrelayd_ppaEvent &ev)
{
    return std::string(ev.mode.data()) + "/" + ev.action.data() + "/" + ev.bond.data() + "/" +
           std::to_string(ev.lineNumber);
}

std::vector<std::string> tcNow(const evrelayd_tcQueue &tc)
{
    std::vector<std::string> found;
    tc.forEach([](const evrelayd_ppaEvent &ev, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(tcText(ev));
    },
               &found);
    return found;
}

evrelayd_ppaEvent tc(uint32_t mode, uint32_t action, uint32_t bond, int32_t line)
{
    evrelayd_ppaEvent ev{};
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. Numbers that make no event fail the test, but ev is still returned.
    EXPECT_TRUE(evrelayd_ppaEventOf({mode, action, bond, line}, ev));
    return ev;
}

uint32_t ip(const char *text)
{
    uint32_t w = 0;
    inet_pton(AF_INET, text, &w);
    return w;
}

void remember(evrelayd_knownStations &known, int ifindex, const char *addr, const char *macText, evrelayd_notifyKind kind, const char *ifname)
{
    uint8_t mac[kStationMacBytes];
    macBytes(macText, mac);
    known.remember(ifindex, ip(addr), mac, kind, ifname);
}

// A file that cannot be opened reads as an empty string, since read then fails at once and the
// loop ends. Callers see that as a wrong size or content.
std::string readFile(const std::string &path)
{
    std::string data;
    const evrelayd_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[4096];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof(buf))) > 0;)
        data.append(buf, static_cast<size_t>(n));
    return data;
}

void writeFile(const std::string &path, const std::string &data, mode_t mode = 0600)
{
    // O_EXCL below refuses a name that exists, so an earlier file goes first. If the name is a
    // symbolic link, the link is removed and its target is left alone.
    unlink(path.c_str());
    const evrelayd_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The umask cuts the mode given to open: with 022, a wanted 0622 would be created as 0600, and
    // the "writable by others" case would be an ordinary good file. fchmod sets the exact bits.
    fchmod(fd.get(), mode);
}

// A file's bytes put together record by record; its header's counts and
// checksum as the records say, unless the case sets them itself.
struct Image {
    // The counts start at zero and grow with each record added. A case may change magic or version
    // directly, because the checksum covers only the records and still matches.
    evrelayd_stateHeader header{kStateMagic, kStateVersion, 0, 0, 0, 0};
    std::string names, stations, tcs;

    Image &name(int32_t ifindex, const char *name)
    {
        evrelayd_stateIfname r{};
        r.ifindex = ifindex;
        // Copies at most the field's size and adds no terminator. Short names end in the zeros of
        // r{}, while "0123456789abcdefXYZ" fills the field completely and so gives a name without
        // its end.
        memcpy(r.name, name, std::min(strlen(name), sizeof(r.name)));
        names.append(reinterpret_cast<const char *>(&r), sizeof(r));
        ++header.ifnames;
        return *this;
    }
    Image &station(int32_t ifindex, const char *addr, uint8_t kind, uint8_t last = 1)
    {
        // The station's MAC is 02:00:00:00:00 followed by last, so stations of one image can be
        // told apart.
        evrelayd_stateStation r{ifindex, ip(addr), {2, 0, 0, 0, 0, last}, kind, 0};
        stations.append(reinterpret_cast<const char *>(&r), sizeof(r));
        ++header.stations;
        return *this;
    }
    Image &tcChange(uint8_t mode, uint8_t action, uint8_t bond, int32_t line)
    {
        // The numbers go in unchecked, so a case can store a mode or line that tc() would not
        // accept as an event.
        const evrelayd_stateTc r{mode, action, bond, 0, line};
        tcs.append(reinterpret_cast<const char *>(&r), sizeof(r));
        ++header.tcChanges;
        return *this;
    }
    std::string bytes() const
    {
        // The sections have a fixed order, names then stations then TC changes, whatever order the
        // adders were called in. A station added to good() thus lands behind its three stations,
        // not behind the TC changes.
        const std::string body = names + stations + tcs;
        evrelayd_stateHeader h = header;
        // The sum is taken over the finished records, on a copy of the header. An image with one
        // bad record therefore passes the checksum test and has to be refused for the record
        // itself.
        h.checksum = evrelayd_stateChecksum(reinterpret_cast<const uint8_t *>(body.data()), body.size());
        return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) + body;
    }
};

// A good file: two names, three stations, two TC changes.
Image good()
{
    Image i;
    i.name(7, "br-lan").name(9, "wlan1");
    i.station(7, "192.168.1.10", NOTIFY_ARP_CHANGE, 1).station(9, "192.168.1.11", NOTIFY_OSTREL_FROM_TESSERA, 2);
    i.station(7, "192.168.1.12", NOTIFY_OSTREL_FROM_TESSERA, 3);
    i.tcChange(2, 1, 1, 3).tcChange(1, 0, 0, 0);
    return i;
}

class State : public ::testing::Test, protected FreshNeighbours {
protected:
    void SetUp() override
    {
        evrelayd_resetStandin();
        dir_ = env_.dir();
        path_ = dir_ + "/evrelayd.state";
        // Kept as a string of its own, so that TearDown can put the netmask back after
        // setBridgeTexts has replaced it.
        saved_ = OTL_bridge_netmask;
        setBridgeTexts(OTL_bridge_IP, "");
    }
    void TearDown() override
    {
        forgetAll();
        setBridgeTexts(OTL_bridge_IP, saved_);
        evrelayd_resetStandin();
    }

    // The memory and the TC changes emptied the daemon's way: forgotten,
    // and delivered by clients that end at once.
    void forgetAll()
    {
        // knownNow returns a copy, so forgetting stations here does not change the list being
        // walked.
        for (const Known &k : knownNow(known))
            known.forget(k.ifindex, k.ipv4);
        evrelayd_standin().running = false;
        // Clients now end at once, so a round finishes the change on its way and lets the queue go
        // on to the next. The limit of 100 rounds turns a queue that never empties into a failed
        // assertion below instead of a hang.
        for (int i = 0; i < 100 && tc_.pending() > 0; ++i) {
            serveDeliveriesAndClients(outbox, evrelayd_monotonicNs());
            tc_.serve();
        }
        ASSERT_EQ(tc_.pending(), 0U);
        ASSERT_EQ(known.count(), 0U);
    }

    // The console lines of a restore from path.
    std::string restore(const std::string &path)
    {
        ConsoleCapture capture;
        state.restore(path.c_str());
        return capture.text();
    }

    evrelayd_tcQueue tc_{outbox};
    // Declared after tc_, which its constructor takes, so the queue is built first and destroyed
    // last.
    evrelayd_daemonState state{known, tc_};
    PrivateRunEnv env_{7};
    std::string dir_;
    std::string path_;
    std::string saved_;
};

TEST_F(State, KeptWholeAcrossARestart)
{
    (void)restore(dir_ + "/none");
    remember(known, 7, "192.168.1.10", "02:00:00:00:00:0a", NOTIFY_ARP_CHANGE, "br-lan");
    remember(known, 9, "192.168.1.11", "02:00:00:00:00:0b", NOTIFY_OSTREL_FROM_TESSERA, "wlan\xff\"1");
    remember(known, 7, "192.168.1.12", "02:00:00:00:00:0c", NOTIFY_OSTREL_FROM_TESSERA, "br-lan");
    // Told again: it is the newest report now.
    remember(known, 7, "192.168.1.10", "02:00:00:00:00:0d", NOTIFY_ARP_CHANGE, "br-lan");
    // A station told with an interface of no name.
    remember(known, 11, "192.168.1.13", "02:00:00:00:00:0e", NOTIFY_ARP_CHANGE, "Unknown");
    // The first on its way (its client does not end), two waiting.
    evrelayd_standin().running = true;
    tc_.send(tc(2, 1, 1, 3));
    tc_.send(tc(1, 0, 0, 0));
    tc_.send(tc(2, 1, 1, -1));
    const std::vector<Known> told = knownNow(known);
    const std::vector<std::string> tcs = tcNow(tc_);
    ASSERT_EQ(told.size(), 4U);
    EXPECT_EQ(told[2].mac, "02:00:00:00:00:0d");
    ASSERT_EQ(tcs, (std::vector<std::string>{"ptm/load/bonded/3", "atm/unload/singleline/0", "ptm/load/bonded/-1"}));

    // The stop's write (the path is the last one read).
    (void)restore(path_);
    state.saveAtStop();
    // 148 bytes: a 20-byte header, two names of 20, four stations of 16 and three TC changes of 8.
    // Interface 7 is stored once for its two stations, and interface 11, told as "Unknown", has no
    // name record. The change already on its way is among the three.
    EXPECT_EQ(readFile(path_).size(), 20U + 2 * 20 + 4 * 16 + 3 * 8);
    forgetAll();

    // forgetAll left clients ending at once. They must stay again, or the first restored change
    // would not remain on its way for the checks below.
    evrelayd_standin().running = true;
    const size_t started = evrelayd_standin().started.size();
    const std::string out = restore(path_);
    EXPECT_EQ(countOf(out, "[INFO] evrelayd{main, "), 1U) << out;
    EXPECT_NE(out.find("}:State file [" + path_ + "] read: 4 stations known, 3 TC changes to send\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(knownNow(known), told);
    EXPECT_EQ(tcNow(tc_), tcs);
    // The first TC change went out at once, and the stations wait for all three.
    ASSERT_EQ(evrelayd_standin().started.size(), started + 1);
    // The last argument of the client just started carries the line number 3, so it is the change
    // that was on its way at the stop.
    EXPECT_NE(evrelayd_standin().started.back().back().find("\"pv4\": \"3\""), std::string::npos);
    EXPECT_TRUE(outbox.stationsHeld());
    // Each round ends one client, then makes clients stay again before tc_.serve, so the next
    // change does not finish in the same round. The stations stay held through all three
    // deliveries.
    for (int delivered = 0; delivered < 3; ++delivered) {
        EXPECT_TRUE(outbox.stationsHeld()) << delivered;
        evrelayd_standin().running = false;
        serveDeliveriesAndClients(outbox, evrelayd_monotonicNs());
        evrelayd_standin().running = true;
        tc_.serve();
    }
    EXPECT_FALSE(outbox.stationsHeld());
    EXPECT_EQ(evrelayd_standin().started.size(), started + 3);
}

// Each file that is not a whole one of ours: one line, and nothing taken.
TEST_F(State, BadFilesAreRefusedWhole)
{
    const std::string file = good().bytes();
    Image version = good();
    version.header.version = 2;
    Image magic = good();
    magic.header.magic ^= 1;
    std::string flipped = file;
    // Byte 30 is past the 20-byte header, in the first name record: 4 bytes of ifindex, then
    // "br-lan" in bytes 24 to 29, then this zero. The expected refusal is the checksum's, not the
    // name's.
    flipped[30] ^= 0x40;
    Image range = good();
    // Stops at kTcPendingBound + 1 changes. Each record is valid and the size fits the counts, so
    // only the limit on the count can refuse the file.
    while (range.header.tcChanges <= kTcPendingBound)
        range.tcChange(1, 1, 0, 0);
    Image kind = good();
    // A real notification kind, but not one a station can have.
    kind.station(7, "192.168.1.20", NOTIFY_TC_CHANGE);
    Image noNul = good();
    noNul.name(12, "0123456789abcdefXYZ");
    Image noAddress = good();
    noAddress.station(7, "0.0.0.0", NOTIFY_ARP_CHANGE);
    Image mode = good();
    mode.tcChange(3, 1, 0, 0);
    Image line = good();
    line.tcChange(1, 1, 0, 5); // a line number on a single line
    const std::string other = dir_ + "/other";

    struct Row {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *line; // after "State file [PATH]"
        bool asRoot = false; // made by root for another user
    };
    const auto bytes = [](const std::string &data, mode_t perm = 0600) {
        // The closure holds its own copy of data, because the strings passed in the table are
        // temporaries, gone before the loop below calls make.
        return [data, perm](const std::string &p) { writeFile(p, data, perm); };
    };
    // Where a file breaks several rules, the expected text also fixes which check comes first: the
    // oversized file is all zeros, yet is refused for its size and not its magic. "A byte more"
    // has 125 bytes where its counts make 124, and is refused for that and not its checksum.
    const Row rows[] = {
        {"missing", [](const std::string &) {}, nullptr},
        {"empty", bytes(""), " ignored: it is empty"},
        {"shorter than a header", bytes(file.substr(0, 10)), " ignored: it is truncated"},
        {"truncated", bytes(file.substr(0, file.size() - 3)), " ignored: it is truncated"},
        {"another version", bytes(version.bytes()), " ignored: it is of another version"},
        {"not a state file", bytes(magic.bytes()), " ignored: it is not a state file"},
        {"bad checksum", bytes(flipped), " ignored: its checksum does not match"},
        {"a byte more", bytes(file + "x"), " ignored: its counts do not fit its size"},
        {"counts out of range", bytes(range.bytes()), " ignored: its counts are out of range"},
        {"oversized", bytes(std::string(20 + 8 * 20 + kKnownStationMax * 16 + kTcPendingBound * 8 + 1, '\0')),
         " ignored: it is larger than a state file can be"},
        {"a station of no kind", bytes(kind.bytes()), " ignored: a station is out of range"},
        {"a station of no address", bytes(noAddress.bytes()), " ignored: a station is out of range"},
        {"a name without its end", bytes(noNul.bytes()), " ignored: an interface name is out of range"},
        {"a TC mode no driver has", bytes(mode.bytes()), " ignored: a TC change is out of range"},
        {"a single line with a number", bytes(line.bytes()), " ignored: a TC change is out of range"},
        {"a symbolic link",
         [&](const std::string &p) {
             // The link's target is a whole, good file, so the link itself is the only ground for
             // refusal.
             writeFile(other, file);
             ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0);
         },
         " ignored: it is a symbolic link"},
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         " ignored: it is not a regular file"},
        {"a folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         " ignored: it is not a regular file"},
        {"another user's",
         [&](const std::string &p) {
             writeFile(p, file);
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         },
         " ignored: it is not the daemon's own: another user owns it or may write it", true},
        {"writable by others", bytes(file, 0622),
         " ignored: it is not the daemon's own: another user owns it or may write it"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.asRoot && geteuid() != 0)
            continue;
        const std::string p = dir_ + "/case";
        // remove_all copes with whatever a row leaves: a file, a folder, a FIFO, a link (not its
        // target) or nothing.
        std::filesystem::remove_all(p);
        r.make(p);
        const std::string out = restore(p);
        // A missing file is normal at a first start and is told as INFO; a refused one is a
        // WARNING.
        const std::string said = r.line == nullptr ? "[INFO] evrelayd{main, " : "[WARNING] evrelayd{main, ";
        EXPECT_NE(out.find(said), std::string::npos) << out;
        const std::string text = r.line == nullptr ? "}:No state file [" + p + "], nothing known from before\n"
                                                   : "}:State file [" + p + "]" + r.line + "\n";
        EXPECT_NE(out.find(text), std::string::npos) << out;
        EXPECT_EQ(countOf(out, "evrelayd{"), 1U) << out;
        // Several rows hold good stations and TC changes ahead of the bad record, so these checks
        // prove that nothing is taken, and no client started, before the whole file has been
        // accepted.
        EXPECT_EQ(known.count(), 0U);
        EXPECT_EQ(tc_.pending(), 0U);
        EXPECT_TRUE(evrelayd_standin().started.empty());
        std::filesystem::remove_all(p);
    }
    // The good one, for contrast.
    writeFile(path_, file);
    EXPECT_NE(restore(path_).find("read: 3 stations known, 2 TC changes to send"), std::string::npos);
}

// At most once a second while what it holds changes, and never while it
// does not.
TEST_F(State, WrittenAtMostOnceASecond)
{
    writeFile(path_, good().bytes());
    (void)restore(path_);
    const int64_t t0 = evrelayd_monotonicNs();
    EXPECT_EQ(state.dueNs(), kNever) << "the file holds what was read";
    remember(known, 7, "192.168.1.30", "02:00:00:00:00:30", NOTIFY_ARP_CHANGE, "br-lan");
    const int64_t waitNs = state.dueNs() - t0;
    // The second counts from the restore, a little before t0, so the wait is just under one
    // second; the tenth allows for the time between the two.
    EXPECT_GT(waitNs, kNsPerSecond * 9 / 10);
    EXPECT_LE(waitNs, kNsPerSecond);
    state.serve(t0);
    EXPECT_EQ(readFile(path_), good().bytes()) << "written before its second";
    state.serve(t0 + kNsPerSecond);
    // One more 16-byte station and no new name, since interface 7 is already in the file.
    EXPECT_EQ(readFile(path_).size(), good().bytes().size() + 16);
    EXPECT_EQ(state.dueNs(), kNever);
    // Told again as it was: nothing to write.
    remember(known, 7, "192.168.1.30", "02:00:00:00:00:30", NOTIFY_ARP_CHANGE, "br-lan");
    EXPECT_EQ(state.dueNs(), kNever);
    // A change long after the last write goes at once.
    remember(known, 7, "192.168.1.30", "02:00:00:00:00:31", NOTIFY_ARP_CHANGE, "br-lan");
    // The bound is loose: the last write was served at t0 + 1 s, so even a full second's wait
    // would end at t0 + 2 s.
    EXPECT_LE(state.dueNs(), t0 + 5 * kNsPerSecond);
}

// A write that fails says so once, and is tried again every 10 s.
TEST_F(State, FailedWriteSaidOnce)
{
    const std::string gone = dir_ + "/no-such-folder/evrelayd.state";
    (void)restore(gone);
    remember(known, 7, "192.168.1.40", "02:00:00:00:00:40", NOTIFY_ARP_CHANGE, "br-lan");
    ConsoleCapture capture;
    // A second ahead of the clock, so the change is already due at the first serve. The later
    // rounds come exactly when the retry is due, at 10 and 20 s after it.
    const int64_t t0 = evrelayd_monotonicNs() + kNsPerSecond;
    for (int i = 0; i < 3; ++i) {
        const int64_t at = t0 + int64_t{i} * 10 * kNsPerSecond;
        state.serve(at);
        EXPECT_EQ(state.dueNs(), at + 10 * kNsPerSecond) << i;
    }
    const std::string out = capture.text();
    EXPECT_EQ(countOf(out, "evrelayd{"), 1U) << out;
    EXPECT_NE(out.find("[ERROR] evrelayd{evrelayd_writeState, "), std::string::npos) << out;
    // Error 2 is ENOENT: the folder does not exist, so the file cannot be created.
    EXPECT_NE(out.find("}:Error 2: Unable to write the state file [" + gone + "]\n"), std::string::npos) << out;
}

} // namespace
