/*
 * Checks the way from a PPA event message to its decoded fields and notification.
 * evrelayd_readPpaAttrs takes header and value pairs from the bytes, evrelayd_decodePpaAttrs turns
 * them into names and a line number, and evrelayd_ppaEventValid judges the result. The table's
 * messages go through these calls and then through the callback evrelayd_parsePpaEvent, at log
 * level 5 and again at 7, with the console captured. Deliveries reach a stub ubus client in a
 * private PATH directory. Further tests cover a null message and input shorter than the message
 * claims.
 */
#include "ppa/ppa.h"

#include "core/core.h"
#include "ppa/tcqueue.h"
#include "core/log.h"
#include "deliver.h"
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// One attribute as laid in the message: 8 bytes, in host byte order. len is only written, never
// used to size anything, so a row can claim 12 while 8 bytes are laid.
struct Attr {
    uint16_t len;
    uint16_t type;
    uint32_t value;
};

constexpr size_t kNoCut = SIZE_MAX;
// Sent as the message type, which the dump shows as "Msg Type 32".
constexpr uint16_t kFamily = 32;

// What follows the netlink header: the generic header, then the attributes,
// cut after cut bytes of attributes.
std::vector<uint8_t> genlPayload(const std::vector<Attr> &attrs, size_t cut = kNoCut)
{
    std::vector<uint8_t> out{1, 1, 0, 0};
    for (const Attr &a : attrs) {
        uint8_t raw[8];
        memcpy(raw, &a.len, 2);
        memcpy(raw + 2, &a.type, 2);
        memcpy(raw + 4, &a.value, 4);
        out.insert(out.end(), raw, raw + sizeof(raw));
    }
    // cut counts attribute bytes only: 0 leaves the bare generic header, 8 one attribute, and 28
    // three attributes plus the fourth's header without its value. A cut larger than the
    // attributes would append zeros instead of shortening.
    if (cut != kNoCut)
        out.resize(4 + cut);
    return out;
}

// Types 1 to 4 in this order are what the decoder expects: the row that swaps the first two gets
// "Unknown" for both mode and action.
std::vector<Attr> tc(uint32_t mode, uint32_t action, uint32_t bond, uint32_t line)
{
    return {{8, 1, mode}, {8, 2, action}, {8, 3, bond}, {8, 4, line}};
}

struct PpaCase {
    const char *what;
    std::vector<uint8_t> payload; // after the netlink header
    const char *mode;
    const char *action;
    const char *bond;
    int32_t line;
    bool valid;
    std::vector<std::string> dump; // texts expected at log level 7
};

// The line number is "0" although the message carries 7, because a single line ignores that
// attribute.
const std::string kAtmNotifyLine =
    R"(}:notify NOTIFY_TC_CHANGE to keeperd with CMD [ubus call keeperd notify '{"notify_id": 94, "type": false, )"
    R"("pn1": "tc_mode", "pv1": "atm", "pn2": "action", "pv2": "load", "pn3": "bonding_status", "pv3": "singleline", )"
    R"("pn4": "line_number", "pv4": "0"}' > /dev/null)" "\n] \n";

std::vector<PpaCase> ppaCases()
{
    // A fifth attribute makes the message 16 + 4 + 5 * 8 = 60 bytes; the row expects the extra one
    // to be ignored.
    std::vector<Attr> longer = tc(2, 1, 0, 0);
    longer.push_back({8, 9, 0xdead});
    return {
        {"atm load single", genlPayload(tc(1, 1, 0, 7)), "atm", "load", "singleline", 0, true,
         {"MsgLen 52, Msg Type 32\n", "MsgFlags 0, Msg Seq 7, Msg PID 9\n", "GENL Header Length 32, Header ptr 0x",
          " TC_MODE: Type 0x00080001, Value 0x00000001\n", " TC_Action: Type 0x00080002, Value 0x00000001\n",
          " TC_Bond: Type 0x00080003, Value 0x00000000\n", " TC_LineNum: Type 0x00080004, Value 0x00000007\n",
          kAtmNotifyLine}},
        {"ptm unload bonded line 2", genlPayload(tc(2, 0, 1, 2)), "ptm", "unload", "bonded", 2, true, {}},
        {"bonded, line attribute of type 5", genlPayload({{8, 1, 2}, {8, 2, 1}, {8, 3, 1}, {8, 5, 2}}), "ptm", "load",
         "bonded", 0, true, {}},
        {"single line ignores a valid line 3", genlPayload(tc(1, 1, 0, 3)), "atm", "load", "singleline", 0, true, {}},
        {"line 4294967295", genlPayload(tc(2, 1, 1, 4294967295U)), "ptm", "load", "bonded", -1, true,
         {R"("pn4": "line_number", "pv4": "-1"})"}},
        {"mode length 12", genlPayload({{12, 1, 1}, {8, 2, 1}, {8, 3, 0}, {8, 4, 0}}), "Unknown", "load", "singleline",
         0, false, {" TC_MODE: Type 0x000c0001, Value 0x00000001\n"}},
        {"mode type 0x8001", genlPayload({{8, 0x8001, 1}, {8, 2, 1}, {8, 3, 0}, {8, 4, 0}}), "Unknown", "load",
         "singleline", 0, false, {" TC_MODE: Type 0x00088001, Value 0x00000001\n"}},
        {"mode with NLA_F_NET_BYTEORDER", genlPayload({{8, 1 | NLA_F_NET_BYTEORDER, 1}, {8, 2, 1}, {8, 3, 0}, {8, 4, 0}}),
         "Unknown", "load", "singleline", 0, false, {" TC_MODE: Type 0x00084001, Value 0x00000001\n"}},
        {"bond attribute of type 2", genlPayload({{8, 1, 1}, {8, 2, 1}, {8, 2, 0}, {8, 4, 0}}), "atm", "load", "Unknown",
         0, false, {}},
        {"order 2, 1, 3, 4", genlPayload({{8, 2, 1}, {8, 1, 1}, {8, 3, 0}, {8, 4, 0}}), "Unknown", "Unknown",
         "singleline", 0, false, {}},
        {"mode 0", genlPayload(tc(0, 1, 0, 0)), "Unknown", "load", "singleline", 0, false, {}},
        {"mode 3", genlPayload(tc(3, 1, 0, 0)), "Unknown", "load", "singleline", 0, false, {}},
        {"action 2", genlPayload(tc(1, 2, 0, 0)), "atm", "Unknown", "singleline", 0, false, {}},
        {"bond 2", genlPayload(tc(1, 1, 2, 0)), "atm", "load", "Unknown", 0, false, {}},
        {"no attributes", genlPayload(tc(1, 1, 0, 0), 0), "Unknown", "Unknown", "Unknown", 0, false,
         {"MsgLen 20, ", "GENL Header Length 0, ", " TC_MODE: Type 0x00000000, Value 0x00000000\n"}},
        {"one attribute", genlPayload(tc(1, 1, 0, 0), 8), "atm", "Unknown", "Unknown", 0, false, {}},
        {"bonded, no line attribute", genlPayload(tc(2, 1, 1, 5), 24), "ptm", "load", "bonded", 0, true,
         {" TC_LineNum: Type 0x00000000, Value 0x00000000\n"}},
        {"bonded, line header without value", genlPayload(tc(2, 1, 1, 5), 28), "ptm", "load", "bonded", 0, true,
         {"GENL Header Length 28, ", " TC_LineNum: Type 0x00000000, Value 0x00000000\n"}},
        {"longer message", genlPayload(longer), "ptm", "load", "singleline", 0, true, {"MsgLen 60, "}},
        {"no generic header", {}, "Unknown", "Unknown", "Unknown", 0, false, {"MsgLen 16, ", "GENL Header Length -4, "}},
        {"half a generic header", {1, 1}, "Unknown", "Unknown", "Unknown", 0, false, {"MsgLen 18, "}},
    };
}

struct NlMsgDeleter {
    void operator()(struct nl_msg *m) const { nlmsg_free(m); }
};
using NlMsgPtr = std::unique_ptr<struct nl_msg, NlMsgDeleter>;

NlMsgPtr buildMessage(const std::vector<uint8_t> &payload)
{
    NlMsgPtr msg(nlmsg_alloc());
    // Port 9 and sequence 7 are the values the dump row looks for. No payload is reserved, so the
    // length starts at 16 and grows by what is appended.
    EXPECT_NE(nlmsg_put(msg.get(), 9, 7, kFamily, 0, 0), nullptr);
    std::vector<uint8_t> data(payload);
    // Padding 0 keeps odd sizes as they are: half a generic header gives a message of 18 bytes.
    if (!data.empty()) {
        EXPECT_EQ(nlmsg_append(msg.get(), data.data(), data.size(), 0), 0);
    }
    return msg;
}

// The whole message as bytes of exactly its length, so that any read beyond it
// is caught by the address sanitizer.
std::vector<uint8_t> messageBytes(struct nl_msg *msg)
{
    const auto *p = reinterpret_cast<const uint8_t *>(nlmsg_hdr(msg));
    return {p, p + nlmsg_hdr(msg)->nlmsg_len};
}

// Console only, at a chosen threshold; PATH on a directory of our own, with
// a ubus client that does nothing; the TC changes of this case alone.
class PpaEvent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // PATH holds this directory alone, so the client is found here, and its script names the
        // shell by absolute path. Without the execute bit it could not be started.
        const std::string client = env_.dir() + "/ubus";
        std::ofstream(client) << "#!/bin/sh\nexit 0\n";
        chmod(client.c_str(), 0755);
    }

    // Runs the callback at the threshold, then the deliveries as the loop
    // serves them until the client has ended; returns the callback's result
    // and the console text.
    std::pair<int, std::string> run(struct nl_msg *msg, uint16_t level)
    {
        unevrelaydLogLevel = level;
        // Capturing starts before the callback and is read after the deliveries, so the text holds
        // the output of both.
        ConsoleCapture out;
        const int rc = evrelayd_parsePpaEvent(msg, &tc_);
        serveUntilDelivered(outbox_, &tc_);
        return {rc, out.text()};
    }

    // Declaration order matters: tc_ is built on outbox_, so outbox_ must come first and be
    // destroyed later. env_ outlives both, keeping the private PATH until they are gone.
    PrivateRunEnv env_{5};
    evrelayd_outbox outbox_;
    evrelayd_tcQueue tc_{outbox_};
};

TEST_F(PpaEvent, DecodesFixedAttributes)
{
    const std::string rejection = ":Invalid parameters in PPA Event Notification\n";
    for (const PpaCase &c : ppaCases()) {
        SCOPED_TRACE(c.what);
        NlMsgPtr msg = buildMessage(c.payload);
        const std::vector<uint8_t> bytes = messageBytes(msg.get());

        // The direct calls get an exact-size copy of the message, and their verdict must match the
        // callback's result below.
        evrelayd_ppaEvent ev{};
        evrelayd_decodePpaAttrs(evrelayd_readPpaAttrs(bytes.data(), bytes.size()), ev);
        EXPECT_STREQ(ev.mode.data(), c.mode);
        EXPECT_STREQ(ev.action.data(), c.action);
        EXPECT_STREQ(ev.bond.data(), c.bond);
        EXPECT_EQ(ev.lineNumber, c.line);
        EXPECT_EQ(evrelayd_ppaEventValid(ev), c.valid ? 1 : 0);

        // At level 5 a valid event prints nothing and a rejected one a single coloured error line.
        // Either way the global header pointer is left on this message.
        const auto [rc, quiet] = run(msg.get(), 5);
        EXPECT_EQ(gpxNlMsgHdr, nlmsg_hdr(msg.get()));
        EXPECT_EQ(rc, c.valid ? 0 : -1);
        if (c.valid) {
            EXPECT_EQ(quiet, "");
        } else {
            EXPECT_EQ(countOf(quiet, "evrelayd{"), 1U) << quiet;
            EXPECT_EQ(quiet.find("\033[38;5;214m<"), 0U) << quiet;
            EXPECT_NE(quiet.find("> [ERROR] evrelayd{evrelayd_parsePpaEvent, "), std::string::npos) << quiet;
            EXPECT_NE(quiet.find("}" + rejection + "\033[0m"), std::string::npos) << quiet;
        }

        const auto [rc7, dump] = run(msg.get(), 7);
        EXPECT_EQ(rc7, rc);
        // A valid event has one debug line more than a rejected one; the rejection itself is an
        // error line and not counted here.
        EXPECT_EQ(countOf(dump, "[DEBUG] evrelayd{evrelayd_parsePpaEvent, "), c.valid ? 9U : 8U) << dump;
        EXPECT_EQ(countOf(dump, "}:Entered in to evrelayd_parsePpaEvent\n"), 1U);
        EXPECT_EQ(countOf(dump, rejection), c.valid ? 0U : 1U);
        for (const std::string &text : c.dump)
            EXPECT_NE(dump.find(text), std::string::npos) << text << "\n" << dump;
    }
}

TEST_F(PpaEvent, DumpShowsGenericHeaderAddress)
{
    NlMsgPtr msg = buildMessage(genlPayload(tc(1, 1, 0, 0)));
    char want[40];
    // The dump prints the address as 32 bits, so the expected one is cut to its low half on 64-bit
    // targets.
    snprintf(want, sizeof(want), "Header ptr 0x%08x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(nlmsg_data(nlmsg_hdr(msg.get())))));
    const auto [rc, dump] = run(msg.get(), 7);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(dump.find(want), std::string::npos) << dump;
}

TEST_F(PpaEvent, NoMessageHeader)
{
    // Starts as a non-null value, so that the null check below proves the callback stored its own
    // result.
    gpxNlMsgHdr = reinterpret_cast<struct nlmsghdr *>(&gpxNlMsgHdr);
    const auto [rc, dump] = run(nullptr, 7);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(gpxNlMsgHdr, nullptr);
    EXPECT_EQ(countOf(dump, "evrelayd{"), 2U) << dump;
    EXPECT_NE(dump.find("[DEBUG] evrelayd{evrelayd_parsePpaEvent, "), std::string::npos);
    EXPECT_NE(dump.find("}:Unable to Get Message Header\n"), std::string::npos) << dump;
}

TEST(PpaAttrs, NothingReadBeyondTheGivenLength)
{
    NlMsgPtr msg = buildMessage(genlPayload(tc(2, 1, 1, 3)));
    const std::vector<uint8_t> whole = messageBytes(msg.get());
    // The message says 52 bytes, but only the first ones are there.
    for (size_t len : {0U, 16U, 27U, 28U, 43U, 51U, 52U}) {
        SCOPED_TRACE(len);
        // A copy of exactly len bytes, so that the address sanitizer catches a read past the given
        // length, whatever nlmsg_len says.
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(len));
        const evrelayd_ppaAttrs attrs = evrelayd_readPpaAttrs(part.data(), part.size());
        for (size_t i = 0; i < attrs.size(); ++i) {
            // Attribute i ends at byte 20 + (i + 1) * 8, that is 28, 36, 44 and 52. A length of 27
            // thus gives none, 28 the first, 43 two, 51 three and 52 all four; a partly present
            // attribute reads as zeros.
            const bool present = 20 + (i + 1) * 8 <= len;
            // The header packs length above type: 8 << 16 | 1 is 0x00080001 for the mode, as in
            // the dump.
            EXPECT_EQ(attrs[i].header, present ? (8U << 16 | (i + 1)) : 0U) << i;
            EXPECT_EQ(attrs[i].value, present ? tc(2, 1, 1, 3)[i].value : 0U) << i;
        }
    }
}

} // namespace
