#include "notify/notify.h"

#include "core/log.h"
#include "deliver.h"
#include "readback.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// `values` holds what the caller gives; `pairs` also lists what the kind adds itself, such as the
// feature of NOTIFY_OSTREL_FROM_TESSERA, so it may be longer.
struct ComposeCase {
    const char *what;
    evrelayd_notifyKind kind;
    evrelayd_notifyValues values;
    int notifyId;
    bool type;
    Pairs pairs;       // pn/pv in order
    std::string exact; // whole text, where given
    size_t length;     // 0: not checked
};

// Values of the longest lengths tested: 15 for the interface name and the tc texts, 31 for the
// status, 63 for MAC and address. They live at namespace scope because the cases take them as
// c_str() pointers, which must stay valid after composeCases returns.
const std::string k15(15, 'x');
const std::string k31(31, 's');
const std::string k63(63, 'm');
const std::string kCtl15(15, '\x01');

std::vector<ComposeCase> composeCases()
{
    // 4294967295 becomes -1 as int32_t, and that is what pv4 holds. A length adds up from the
    // opening, 22 characters of frame plus name and value for each pair, and the closing brace:
    // for the longest tc case 31 + 44 + 43 + 51 + 44 + 1 = 214.
    return {
        {"tc bonded line 1", NOTIFY_TC_CHANGE, {"ptm", "load", "bonded", 1}, 94, false,
         {{"tc_mode", "ptm"}, {"action", "load"}, {"bonding_status", "bonded"}, {"line_number", "1"}},
         R"({"notify_id": 94, "type": false, "pn1": "tc_mode", "pv1": "ptm", "pn2": "action", "pv2": "load", )"
         R"("pn3": "bonding_status", "pv3": "bonded", "pn4": "line_number", "pv4": "1"})",
         0},
        {"tc line 0", NOTIFY_TC_CHANGE, {"atm", "unload", "singleline", 0}, 94, false,
         {{"tc_mode", "atm"}, {"action", "unload"}, {"bonding_status", "singleline"}, {"line_number", "0"}}, "", 0},
        {"tc line 4294967295", NOTIFY_TC_CHANGE, {"ptm", "load", "bonded", static_cast<int32_t>(4294967295U)},
         94, false, {{"tc_mode", "ptm"}, {"action", "load"}, {"bonding_status", "bonded"}, {"line_number", "-1"}}, "",
         0},
        {"arp plain", NOTIFY_ARP_CHANGE, {"aa:bb:cc:dd:ee:ff", "br-lan", "192.168.1.10", "NeighbourAdded"}, 34,
         true,
         {{"mac", "aa:bb:cc:dd:ee:ff"}, {"iface_name", "br-lan"}, {"ipaddr", "192.168.1.10"},
          {"status", "NeighbourAdded"}},
         R"({"notify_id": 34, "type": true, "pn1": "mac", "pv1": "aa:bb:cc:dd:ee:ff", "pn2": "iface_name", )"
         R"("pv2": "br-lan", "pn3": "ipaddr", "pv3": "192.168.1.10", "pn4": "status", "pv4": "NeighbourAdded"})",
         0},
        {"tessera plain", NOTIFY_OSTREL_FROM_TESSERA,
         {"00:11:22:33:44:55", "wlan0", "0.0.0.0", "NeighbourDeleted"}, 173, true,
         {{"feature", "master_neigh_add"}, {"mac", "00:11:22:33:44:55"}, {"iface_name", "wlan0"},
          {"ipaddr", "0.0.0.0"}, {"status", "NeighbourDeleted"}},
         R"({"notify_id": 173, "type": true, "pn1": "feature", "pv1": "master_neigh_add", "pn2": "mac", )"
         R"("pv2": "00:11:22:33:44:55", "pn3": "iface_name", "pv3": "wlan0", "pn4": "ipaddr", "pv4": "0.0.0.0", )"
         R"("pn5": "status", "pv5": "NeighbourDeleted"})",
         0},
        {"arp quotes and backslash", NOTIFY_ARP_CHANGE, {"aa:bb:cc:dd:ee:ff", "a'b\"c\\d", "10.0.0.1", "NeighbourAdded"},
         34, true,
         {{"mac", "aa:bb:cc:dd:ee:ff"}, {"iface_name", "a'b\"c\\d"}, {"ipaddr", "10.0.0.1"},
          {"status", "NeighbourAdded"}},
         R"({"notify_id": 34, "type": true, "pn1": "mac", "pv1": "aa:bb:cc:dd:ee:ff", "pn2": "iface_name", )"
         R"("pv2": "a'b\"c\\d", "pn3": "ipaddr", "pv3": "10.0.0.1", "pn4": "status", "pv4": "NeighbourAdded"})",
         0},
        {"tessera control characters", NOTIFY_OSTREL_FROM_TESSERA,
         {"aa:bb:cc:dd:ee:ff", "\x01\b\f\n\r\t\x1f\x7f\xc3\xa9", "10.0.0.2", "NeighbourAdded"}, 173, true,
         {{"feature", "master_neigh_add"}, {"mac", "aa:bb:cc:dd:ee:ff"}, {"iface_name", "\x01\b\f\n\r\t\x1f\x7f\xc3\xa9"},
          {"ipaddr", "10.0.0.2"}, {"status", "NeighbourAdded"}},
         "", 0},
        {"tc longest", NOTIFY_TC_CHANGE, {k15.c_str(), k15.c_str(), k15.c_str(), INT32_MIN}, 94, false,
         {{"tc_mode", k15}, {"action", k15}, {"bonding_status", k15}, {"line_number", "-2147483648"}}, "", 214},
        {"arp longest", NOTIFY_ARP_CHANGE, {k63.c_str(), k15.c_str(), k63.c_str(), k31.c_str()}, 34, true,
         {{"mac", k63}, {"iface_name", k15}, {"ipaddr", k63}, {"status", k31}}, "", 316},
        {"tessera longest", NOTIFY_OSTREL_FROM_TESSERA, {k63.c_str(), k15.c_str(), k63.c_str(), k31.c_str()}, 173,
         true, {{"feature", "master_neigh_add"}, {"mac", k63}, {"iface_name", k15}, {"ipaddr", k63}, {"status", k31}},
         "", 362},
        {"tessera longest, all escaped", NOTIFY_OSTREL_FROM_TESSERA,
         {k63.c_str(), kCtl15.c_str(), k63.c_str(), k31.c_str()}, 173, true,
         {{"feature", "master_neigh_add"}, {"mac", k63}, {"iface_name", kCtl15}, {"ipaddr", k63}, {"status", k31}}, "",
         437},
    };
}

TEST(ComposeNotify, KindsAndValues)
{
    for (const ComposeCase &c : composeCases()) {
        SCOPED_TRACE(c.what);
        char buf[1024];
        // The filling would show up in `text` if the terminator were missing or misplaced, and the
        // length of `text` would then not agree with the returned count.
        memset(buf, 'Z', sizeof(buf));
        const int n = evrelayd_composeNotify(buf, sizeof(buf), c.kind, c.values);
        const std::string text(buf);
        EXPECT_EQ(static_cast<size_t>(n), text.size());
        if (!c.exact.empty()) {
            EXPECT_EQ(text, c.exact);
        }
        if (c.length != 0) {
            EXPECT_EQ(text.size(), c.length);
        }

        // ordered_json keeps the members in the order of the text, where the plain json type sorts
        // them by name; the comparison with `wantKeys` below depends on that.
        const auto doc = nlohmann::ordered_json::parse(text);
        std::vector<std::string> keys;
        for (const auto &item : doc.items())
            keys.push_back(item.key());
        std::vector<std::string> wantKeys{"notify_id", "type"};
        for (size_t i = 1; i <= c.pairs.size(); ++i) {
            wantKeys.push_back("pn" + std::to_string(i));
            wantKeys.push_back("pv" + std::to_string(i));
        }
        EXPECT_EQ(keys, wantKeys);
        EXPECT_EQ(doc["notify_id"], c.notifyId);
        EXPECT_EQ(doc["type"], c.type);
        for (size_t i = 0; i < c.pairs.size(); ++i) {
            EXPECT_EQ(doc["pn" + std::to_string(i + 1)], c.pairs[i].first);
            EXPECT_EQ(doc["pv" + std::to_string(i + 1)], c.pairs[i].second);
        }
    }
}

// Interface names of bytes the kernel takes (any but '/', ':' and white
// space, up to 15): the string member as written, which a strict parser
// takes and which reads back to the very bytes.
struct NameCase {
    const char *what;
    std::string name;
    std::string written;
};

std::vector<NameCase> nameCases()
{
    const std::string ff15(15, '\xff');
    std::string ff15Written;
    // The longest a name can get: 15 bytes, none of them valid, grow to 15 * 6 = 90 characters.
    for (int i = 0; i < 15; ++i)
        ff15Written += "\\u00ff";
    // A byte of 80 or above is kept if it belongs to a well-formed UTF-8 sequence and otherwise
    // escaped alone, after which reading goes on at the next byte. In f0 9f 98 c3 a9 the first
    // three lack their last byte and become three escapes, while c3 a9 is whole and stays. The
    // edge rows sit on either side of a limit: e0 9f bf would decode to U+07FF, which two bytes
    // can hold, and e0 a0 80 is U+0800, the first that needs three.
    return {
        // Valid UTF-8 with the characters JSON escapes.
        {"a quote", "q\"uote", R"(q\"uote)"},
        {"only quotes", "\"\"", R"(\"\")"},
        {"a backslash", "back\\slash", R"(back\\slash)"},
        {"only backslashes", "\\\\", R"(\\\\)"},
        {"both quotes and a backslash", "q'\"\\x", R"(q'\"\\x)"},
        {"a control character", "\x01" "ctl", R"(\u0001ctl)"},
        {"unit separator and delete", "\x1f\x7f", "\\u001f\x7f"},
        {"backspace and escape", "\b\x1b", R"(\b\u001b)"},
        {"two-byte text", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three-byte text", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"four-byte text", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"mixed", "\xc3\xa9\"\\\x01", "\xc3\xa9\\\"\\\\\\u0001"},
        // Bytes that are not valid UTF-8: each one \u00XX.
        {"a lone ff", "\xff", R"(\u00ff)"},
        {"c3 before a non-continuation", "\xc3(", R"(\u00c3()"},
        {"overlong slash c0 af", "\xc0\xaf", R"(\u00c0\u00af)"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"(\u00f4\u0090\u0080\u0080)"},
        {"three-byte cut at the end", "a\xe2\x82", R"(a\u00e2\u0082)"},
        {"a lone continuation", "\x80", R"(\u0080)"},
        {"15 x ff", ff15, ff15Written},
        // The edges of validity.
        {"U+0080, the first two-byte", "\xc2\x80", "\xc2\x80"},
        {"overlong c1 bf", "\xc1\xbf", R"(\u00c1\u00bf)"},
        {"U+0800, the first three-byte", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"overlong e0 9f bf", "\xe0\x9f\xbf", R"(\u00e0\u009f\u00bf)"},
        {"U+D7FF", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"surrogate U+D800", "\xed\xa0\x80", R"(\u00ed\u00a0\u0080)"},
        {"surrogate U+DFFF", "\xed\xbf\xbf", R"(\u00ed\u00bf\u00bf)"},
        {"U+E000", "\xee\x80\x80", "\xee\x80\x80"},
        {"U+10000, the first four-byte", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        {"overlong f0 8f bf bf", "\xf0\x8f\xbf\xbf", R"(\u00f0\u008f\u00bf\u00bf)"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"lead f5", "\xf5\x80\x80\x80", R"(\u00f5\u0080\u0080\u0080)"},
        {"a cut sequence, then a whole one", "\xf0\x9f\x98\xc3\xa9", "\\u00f0\\u009f\\u0098\xc3\xa9"},
    };
}

TEST(ComposeNotify, AnyInterfaceNameIsValidJson)
{
    for (const NameCase &c : nameCases()) {
        SCOPED_TRACE(c.what);
        char buf[1024];
        const int n = evrelayd_composeNotify(buf, sizeof(buf), NOTIFY_ARP_CHANGE,
                                             {"aa:bb:cc:dd:ee:ff", c.name.c_str(), "0.0.0.0", "NeighbourAdded"});
        const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
        // The key on both sides ties `written` to the whole value: a longer or shorter string
        // would not meet the closing quote and pn3.
        EXPECT_NE(text.find(R"("pv2": ")" + c.written + R"(", "pn3")"), std::string::npos) << text;
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
        EXPECT_EQ(evrTestMemberBytes(text, "pv2"), c.name);
    }
}

// Every text member gets the same escaping, not only the interface name.
TEST(ComposeNotify, EveryTextMemberIsValidJson)
{
    // One byte that is never valid UTF-8, a quote, and a lead byte without its continuation, so
    // both kinds of escaping are needed in each member.
    const std::string odd = "\xff\"\xc3(";
    char buf[1024];
    const int n = evrelayd_composeNotify(buf, sizeof(buf), NOTIFY_OSTREL_FROM_TESSERA,
                                         {odd.c_str(), odd.c_str(), odd.c_str(), odd.c_str()});
    const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    // This kind puts its fixed feature in pv1, so the caller's four values are pv2 to pv5.
    for (const char *member : {"pv2", "pv3", "pv4", "pv5"}) {
        SCOPED_TRACE(member);
        EXPECT_EQ(evrTestMemberBytes(text, member), odd);
    }
    EXPECT_EQ(evrTestMemberBytes(text, "pv1"), "master_neigh_add");
}

TEST(ComposeNotify, BoundedByBuffer)
{
    // Room for nine characters and the terminator. The return value is the count written, 9, not
    // the length the whole text would need, as snprintf gives.
    char buf[10];
    memset(buf, 'Z', sizeof(buf));
    const evrelayd_notifyValues v{"ptm", "load", "bonded", 1};
    EXPECT_EQ(evrelayd_composeNotify(buf, sizeof(buf), NOTIFY_TC_CHANGE, v), 9);
    EXPECT_STREQ(buf, R"({"notify_)");
}

// Values that are not the kind's, and kinds outside the table: nothing is
// composed, and the buffer holds the empty text.
struct RefusedCase {
    const char *what;
    evrelayd_notifyKind kind;
    evrelayd_notifyValues values;
};

std::vector<RefusedCase> refusedCases()
{
    // Each kind takes four values, and for tc the fourth is a number. The tessera row gives the
    // feature as well, which makes five. The last two rows do have four values, so there it is the
    // kind that is refused, out of range at either end.
    return {
        {"tc without line number", NOTIFY_TC_CHANGE, {"ptm", "load", "bonded"}},
        {"tc with a fifth value", NOTIFY_TC_CHANGE, {"ptm", "load", "bonded", 1, "extra"}},
        {"arp without status", NOTIFY_ARP_CHANGE, {"aa:bb:cc:dd:ee:ff", "br-lan", "10.0.0.1"}},
        {"arp without values", NOTIFY_ARP_CHANGE, {}},
        {"tessera given its fixed feature", NOTIFY_OSTREL_FROM_TESSERA,
         {"master_neigh_add", "aa:bb:cc:dd:ee:ff", "wlan0", "10.0.0.1", "NeighbourAdded"}},
        {"kind count", NOTIFY_KIND_COUNT, {"a", "b", "c", "d"}},
        {"negative kind", static_cast<evrelayd_notifyKind>(-1), {"a", "b", "c", "d"}},
    };
}

TEST(ComposeNotify, RefusesValuesNotOfTheKind)
{
    for (const RefusedCase &c : refusedCases()) {
        SCOPED_TRACE(c.what);
        char buf[1024];
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(evrelayd_composeNotify(buf, sizeof(buf), c.kind, c.values), -1);
        EXPECT_EQ(buf[0], '\0');
        EXPECT_EQ(buf[1], 'Z');
    }
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Console at every level, PATH on a directory of our own.
class SendNotify : public ::testing::Test {
protected:
    // A stand-in client that records its arguments, one a line, after pausing.
    void installClient(const char *pause)
    {
        const std::string script = env_.dir() + "/ubus";
        // The arguments go to args.tmp and get their final name only after the pause, so a file
        // named args is complete. PATH leads to the private directory, hence the full paths of
        // sleep and mv. The stream is a temporary that closes at the end of the statement, before
        // anything can run the script.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " << env_.dir()
                              << "/args.tmp\n"
                              << "echo ubus-stdout-text\n"
                              << "echo ubus-stderr-text >&2\n"
                              << "/bin/sleep " << pause << "\n"
                              << "/bin/mv " << env_.dir() << "/args.tmp " << env_.dir() << "/args\n";
        chmod(script.c_str(), 0755);
    }

    PrivateRunEnv env_{7};
    evrelayd_outbox outbox_;
};

struct SendCase {
    evrelayd_notifyKind kind;
    evrelayd_logName as;
    const char *func; // what the line says
    evrelayd_notifyValues values;
};

TEST_F(SendNotify, RunsClientWithFourArgumentsAndQuietStdout)
{
    installClient("0");
    const std::vector<SendCase> cases{
        {NOTIFY_TC_CHANGE, AS_PARSE_PPA_EVENT, "evrelayd_parsePpaEvent", {"ptm", "load", "bonded", 2}},
        {NOTIFY_ARP_CHANGE, AS_EXTRACT_OBJ, "evrelayd_extractObj",
         {"aa:bb:cc:dd:ee:ff", "it's\"x\\", "10.0.0.1", "NeighbourAdded"}},
        {NOTIFY_OSTREL_FROM_TESSERA, AS_EXTRACT_OBJ, "evrelayd_extractObj",
         {"aa:bb:cc:dd:ee:ff", "e'1", "10.0.0.1", "NeighbourDeleted"}},
    };
    const char *labels[] = {"NOTIFY_TC_CHANGE", "NOTIFY_ARP_CHANGE", "NOTIFY_OSTREL_FROM_TESSERA"};
    for (const SendCase &c : cases) {
        SCOPED_TRACE(labels[c.kind]);
        char json[1024] = {};
        evrelayd_composeNotify(json, sizeof(json), c.kind, c.values);

        ConsoleCapture err(STDERR_FILENO);
        ConsoleCapture out;
        evrelayd_sendNotify(outbox_, c.as, c.kind, c.values);
        serveUntilDelivered(outbox_);
        const std::string console = out.text();
        const std::string errors = err.text();

        EXPECT_EQ(readFile(env_.dir() + "/args"), std::string("4\ncall\nkeeperd\nnotify\n") + json + "\n");
        EXPECT_EQ(countOf(console, "evrelayd{"), 1U) << console;
        EXPECT_EQ(console.find(std::string("\033[0m<")), 0U);
        EXPECT_NE(console.find(std::string("> [DEBUG] evrelayd{") + c.func + ", "), std::string::npos) << console;
        EXPECT_NE(console.find(std::string("}:notify ") + labels[c.kind] + " to keeperd with CMD [ubus call keeperd notify '" +
                               json + "' > /dev/null\n] \n\033[0m"),
                  std::string::npos)
            << console;
        EXPECT_EQ(console.find("ubus-stdout-text"), std::string::npos);
        EXPECT_EQ(errors, "ubus-stderr-text\n");
        EXPECT_TRUE(noChildLeft());
        unlink((env_.dir() + "/args").c_str());
    }
}

TEST_F(SendNotify, MissingClientIsSaid)
{
    ConsoleCapture err(STDERR_FILENO);
    ConsoleCapture out;
    evrelayd_sendNotify(outbox_, AS_PARSE_PPA_EVENT, NOTIFY_TC_CHANGE, {"atm", "load", "singleline", 0});
    const std::string console = out.text();
    EXPECT_EQ(countOf(console, "evrelayd{"), 3U) << console;
    EXPECT_NE(console.find("[DEBUG] evrelayd{evrelayd_parsePpaEvent, "), std::string::npos) << console;
    EXPECT_NE(console.find("[ERROR] evrelayd{evrelayd_childNotStarted, "), std::string::npos) << console;
    EXPECT_NE(console.find("}:Error 2: Unable to start [ubus call keeperd notify]\n\033[0m"), std::string::npos)
        << console;
    // A client that cannot start never reached keeperd: the notification is kept.
    EXPECT_NE(console.find("}:keeperd unreachable (ubus could not be started), notifications are kept and sent "
                           "again\n\033[0m"),
              std::string::npos)
        << console;
    EXPECT_TRUE(outbox_.held());
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(noChildLeft());
}

TEST_F(SendNotify, RefusedValuesAreLoggedAndNotSent)
{
    installClient("0");
    ConsoleCapture err(STDERR_FILENO);
    ConsoleCapture out;
    evrelayd_sendNotify(outbox_, AS_PARSE_PPA_EVENT, NOTIFY_TC_CHANGE, {"atm", "load", "singleline"});
    const std::string console = out.text();
    EXPECT_EQ(countOf(console, "evrelayd{"), 1U) << console;
    EXPECT_NE(console.find("[ERROR] evrelayd{evrelayd_parsePpaEvent, "), std::string::npos) << console;
    EXPECT_NE(console.find("}:Invalid notification: kind 0 with 3 values\n\033[0m"), std::string::npos)
        << console;
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(access((env_.dir() + "/args").c_str(), F_OK), -1); // the client never ran
    EXPECT_TRUE(noChildLeft());
}

TEST_F(SendNotify, WaitSurvivesSignals)
{
    installClient("0.2");
    unevrelaydLogType = 0;
    ConsoleCapture err(STDERR_FILENO);
    AlarmStorm storm(1000);

    const auto start = std::chrono::steady_clock::now();
    evrelayd_sendNotify(outbox_, AS_PARSE_PPA_EVENT, NOTIFY_TC_CHANGE, {"atm", "load", "singleline", 0});
    serveUntilDelivered(outbox_);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    storm.stop();

    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_GT(AlarmStorm::alarms(), 10);
    EXPECT_EQ(readFile(env_.dir() + "/args").substr(0, 2), "4\n"); // written only after the pause
    EXPECT_TRUE(noChildLeft());
}

// The script's line names the object callback; a script the shell cannot
// run (here: none at its path) is said with the shell's status.
TEST_F(SendNotify, MeshScriptLineAndAScriptThatCannotRun)
{
    ConsoleCapture err(STDERR_FILENO); // the shell's complaint
    ConsoleCapture out;
    evrelayd_meshScript mesh;
    mesh.afterReport(evrelayd_monotonicNs());
    mesh.startWhenDue(evrelayd_monotonicNs(), false);
    awaitChild(mesh.child());
    const std::string console = out.text();
    EXPECT_EQ(countOf(console, "evrelayd{"), 2U) << console;
    EXPECT_NE(console.find("[DEBUG] evrelayd{evrelayd_extractObj, "), std::string::npos) << console;
    EXPECT_NE(console.find("}:call /opt/tessera/scripts/get_sta_mac_from_slave.sh \n\033[0m"), std::string::npos)
        << console;
    EXPECT_NE(console.find("[ERROR] evrelayd{evrelayd_startMeshScript, "), std::string::npos) << console;
    EXPECT_NE(console.find("}:[/opt/tessera/scripts/get_sta_mac_from_slave.sh] could not be run, sh exited with "
                           "status 127\n\033[0m"),
              std::string::npos)
        << console;
    EXPECT_TRUE(noChildLeft());
}

} // namespace
