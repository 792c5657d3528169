// The PPA driver's TC change messages: four attributes at fixed places after
// the generic netlink header, decoded through three name tables and passed on
// to keeperd as NOTIFY_TC_CHANGE.
#include "ppa/ppa.h"

#include "core/core.h"
#include "core/log.h"
#include "ppa/tcqueue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

namespace {

using NameTable = std::array<const char *, 2>;

constexpr NameTable psEvrTcModeNames{"atm", "ptm"};
constexpr NameTable psEvrTcActionNames{"unload", "load"};
constexpr NameTable psEvrTcBondNames{"singleline", "bonded"};

constexpr const char *kUnknown = "Unknown";
// The attributes follow the netlink and the generic netlink header; each is
// an attribute header and a 32-bit value.
constexpr size_t kAttrsOffset = static_cast<size_t>(NLMSG_HDRLEN) + GENL_HDRLEN;
constexpr size_t kAttrSize = static_cast<size_t>(NLA_HDRLEN) + sizeof(uint32_t);
constexpr uint32_t kAttrLen = static_cast<uint32_t>(kAttrSize);

enum PpaAttrType : uint32_t {
    TC_MODE = 1,
    TC_Action = 2,
    TC_Bond = 3,
    TC_LineNum = 4,
};

// Length 8 and exactly the attribute's own type, no flag bits.
bool headerMatches(const evrelayd_ppaAttr &attr, PpaAttrType type)
{
    return attr.header == (kAttrLen << 16 | type);
}

// The table's name for index, "Unknown" for a header that does not match or
// an index the table has no entry for.
void setName(std::array<char, 16> &field, const evrelayd_ppaAttr &attr, PpaAttrType type, const NameTable &table,
             uint32_t index)
{
    const char *name = headerMatches(attr, type) && index < table.size() ? table[index] : kUnknown;
    snprintf(field.data(), field.size(), "%s", name);
}

uint32_t loadU32(const unsigned char *p)
{
    uint32_t v = 0;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint16_t loadU16(const unsigned char *p)
{
    uint16_t v = 0;
    memcpy(&v, p, sizeof(v));
    return v;
}

// What libnl holds of the message: its stated length, never beyond the buffer.
size_t receivedLength(struct nl_msg *msg, const struct nlmsghdr *hdr)
{
    return std::min<size_t>(hdr->nlmsg_len, nlmsg_get_max_size(msg));
}

void dumpHeader(const struct nlmsghdr *hdr)
{
    evrelayd_log(EVR_DEBUG, AS_PARSE_PPA_EVENT, "MsgLen %d, Msg Type %d\n", static_cast<int>(hdr->nlmsg_len),
                 hdr->nlmsg_type);
    evrelayd_log(EVR_DEBUG, AS_PARSE_PPA_EVENT, "MsgFlags %d, Msg Seq %d, Msg PID %d\n", hdr->nlmsg_flags,
                 static_cast<int>(hdr->nlmsg_seq), static_cast<int>(hdr->nlmsg_pid));
    // Only the address is taken here; the generic header is never read.
    const auto *genl = static_cast<const struct genlmsghdr *>(nlmsg_data(hdr));
    evrelayd_log(EVR_DEBUG, AS_PARSE_PPA_EVENT, "GENL Header Length %d, Header ptr 0x%08x\n", genlmsg_len(genl),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(genl)));
}

void dumpAttrs(const evrelayd_ppaAttrs &a)
{
    evrelayd_log(EVR_DEBUG, AS_PARSE_PPA_EVENT, " TC_MODE: Type 0x%08x, Value 0x%08x\n", a[0].header, a[0].value);
    evrelayd_log(EVR_DEBUG, AS_PARSE_PPA_EVENT, " TC_Action: Type 0x%08x, Value 0x%08x\n", a[1].header, a[1].value);
    evrelayd_log(EVR_DEBUG, AS_PARSE_PPA_EVENT, " TC_Bond: Type 0x%08x, Value 0x%08x\n", a[2].header, a[2].value);
    evrelayd_log(EVR_DEBUG, AS_PARSE_PPA_EVENT, " TC_LineNum: Type 0x%08x, Value 0x%08x\n", a[3].header, a[3].value);
}

// The index of name in table; one past its end for none.
uint32_t indexOf(const char *name, const NameTable &table)
{
    uint32_t i = 0;
    while (i < table.size() && strcmp(name, table[i]) != 0)
        ++i;
    return i;
}

bool sameValues(const evrelayd_ppaValues &a, const evrelayd_ppaValues &b)
{
    return a.mode == b.mode && a.action == b.action && a.bond == b.bond && a.lineNumber == b.lineNumber;
}

} // namespace

evrelayd_ppaAttrs evrelayd_readPpaAttrs(const unsigned char *msg, size_t len)
{
    evrelayd_ppaAttrs attrs{};
    for (size_t i = 0; i < attrs.size(); ++i) {
        const size_t off = kAttrsOffset + i * kAttrSize;
        if (off + kAttrSize > len)
            break;
        const unsigned char *attr = msg + off;
        attrs[i].header = static_cast<uint32_t>(loadU16(attr + offsetof(struct nlattr, nla_len))) << 16
                          | loadU16(attr + offsetof(struct nlattr, nla_type));
        attrs[i].value = loadU32(attr + NLA_HDRLEN);
    }
    return attrs;
}

void evrelayd_decodePpaAttrs(const evrelayd_ppaAttrs &attrs, evrelayd_ppaEvent &ev)
{
    ev = evrelayd_ppaEvent{};
    // The mode is counted from 1; 0 wraps to an index no table has.
    setName(ev.mode, attrs[0], TC_MODE, psEvrTcModeNames, attrs[0].value - 1);
    setName(ev.action, attrs[1], TC_Action, psEvrTcActionNames, attrs[1].value);
    setName(ev.bond, attrs[2], TC_Bond, psEvrTcBondNames, attrs[2].value);
    if (headerMatches(attrs[2], TC_Bond) && attrs[2].value == 1 && headerMatches(attrs[3], TC_LineNum))
        ev.lineNumber = static_cast<int32_t>(attrs[3].value);
}

int evrelayd_ppaEventValid(const evrelayd_ppaEvent &ev)
{
    const size_t n = strlen(kUnknown);
    return strncmp(ev.mode.data(), kUnknown, n) != 0 && strncmp(ev.action.data(), kUnknown, n) != 0 &&
           strncmp(ev.bond.data(), kUnknown, n) != 0;
}

int evrelayd_parsePpaEvent(struct nl_msg *msg, void *arg)
{
    evrelayd_log(EVR_DEBUG, AS_PARSE_PPA_EVENT, "Entered in to evrelayd_parsePpaEvent\n");
    gpxNlMsgHdr = msg != nullptr ? nlmsg_hdr(msg) : nullptr;
    if (gpxNlMsgHdr == nullptr) {
        evrelayd_log(EVR_DEBUG, AS_PARSE_PPA_EVENT, "Unable to Get Message Header\n");
        return -1;
    }
    dumpHeader(gpxNlMsgHdr);

    const evrelayd_ppaAttrs attrs = evrelayd_readPpaAttrs(reinterpret_cast<const unsigned char *>(gpxNlMsgHdr),
                                                          receivedLength(msg, gpxNlMsgHdr));
    dumpAttrs(attrs);

    evrelayd_ppaEvent ev{};
    evrelayd_decodePpaAttrs(attrs, ev);
    if (evrelayd_ppaEventValid(ev) == 0) {
        evrelayd_log(EVR_ERROR, AS_PARSE_PPA_EVENT, "Invalid parameters in PPA Event Notification\n");
        return -1;
    }
    static_cast<evrelayd_tcQueue *>(arg)->send(ev);
    return NL_OK;
}

evrelayd_ppaValues evrelayd_ppaValuesOf(const evrelayd_ppaEvent &ev)
{
    return {indexOf(ev.mode.data(), psEvrTcModeNames) + 1, indexOf(ev.action.data(), psEvrTcActionNames),
            indexOf(ev.bond.data(), psEvrTcBondNames), ev.lineNumber};
}

// Decoded as the driver's message with these values would be: only values
// that come back the same are an event's.
bool evrelayd_ppaEventOf(const evrelayd_ppaValues &values, evrelayd_ppaEvent &ev)
{
    const evrelayd_ppaAttrs attrs{{{kAttrLen << 16 | TC_MODE, values.mode},
                                   {kAttrLen << 16 | TC_Action, values.action},
                                   {kAttrLen << 16 | TC_Bond, values.bond},
                                   {kAttrLen << 16 | TC_LineNum, static_cast<uint32_t>(values.lineNumber)}}};
    evrelayd_decodePpaAttrs(attrs, ev);
    return evrelayd_ppaEventValid(ev) != 0 && sameValues(evrelayd_ppaValuesOf(ev), values);
}
