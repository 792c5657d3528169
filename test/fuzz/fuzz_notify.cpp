// The notification composer: every text parses back as JSON (nlohmann),
// whatever bytes the values hold, and each value reads back to its bytes;
// values of valid UTF-8 come out as the members in their order with values
// equal to the input; a shorter buffer holds exactly the text's beginning.
// Byte 0: the kind; bytes 1-4: the line number; bytes 5-6: the short
// buffer's length; then up to four texts separated by NUL bytes, each cut to
// its field's size in the daemon.
#include "../notify/readback.h"
#include "notify/notify.h"

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

bool validUtf8(const std::string &s)
{
    // The parser is the judge: a string member holding s.
    const std::string probe = Json(s).dump(-1, ' ', false, Json::error_handler_t::strict);
    return !probe.empty();
}

std::vector<std::string> splitTexts(const uint8_t *p, size_t n, const std::array<size_t, 4> &limits)
{
    std::vector<std::string> texts;
    size_t at = 0;
    for (size_t i = 0; i < limits.size(); ++i) {
        const auto *end = static_cast<const uint8_t *>(memchr(p + at, 0, n - at));
        const size_t stop = end != nullptr ? static_cast<size_t>(end - p) : n;
        texts.emplace_back(reinterpret_cast<const char *>(p + at), std::min(stop - at, limits[i]));
        at = std::min(stop + 1, n);
    }
    return texts;
}

Json expected(evrelayd_notifyKind kind, const std::vector<std::string> &t, int32_t line)
{
    if (kind == NOTIFY_TC_CHANGE)
        return {{"notify_id", 94}, {"type", false}, {"pn1", "tc_mode"}, {"pv1", t[0]}, {"pn2", "action"},
                {"pv2", t[1]}, {"pn3", "bonding_status"}, {"pv3", t[2]}, {"pn4", "line_number"},
                {"pv4", std::to_string(line)}};
    if (kind == NOTIFY_ARP_CHANGE)
        return {{"notify_id", 34}, {"type", true}, {"pn1", "mac"}, {"pv1", t[0]}, {"pn2", "iface_name"},
                {"pv2", t[1]}, {"pn3", "ipaddr"}, {"pv3", t[2]}, {"pn4", "status"}, {"pv4", t[3]}};
    return {{"notify_id", 173}, {"type", true}, {"pn1", "feature"}, {"pv1", "master_neigh_add"}, {"pn2", "mac"},
            {"pv2", t[0]}, {"pn3", "iface_name"}, {"pv3", t[1]}, {"pn4", "ipaddr"}, {"pv4", t[2]},
            {"pn5", "status"}, {"pv5", t[3]}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 7)
        return 0;
    const auto kind = static_cast<evrelayd_notifyKind>(data[0] % NOTIFY_KIND_COUNT);
    int32_t line = 0;
    memcpy(&line, data + 1, sizeof(line));
    const size_t shortLen = 1 + (static_cast<size_t>(data[5]) << 8 | data[6]) % 1024;
    // The daemon's field sizes: TC names 16, MAC 64, interface 16, IP 64, status 32.
    const std::array<size_t, 4> limits = kind == NOTIFY_TC_CHANGE ? std::array<size_t, 4>{15, 15, 15, 0}
                                                                   : std::array<size_t, 4>{63, 15, 63, 31};
    const std::vector<std::string> texts = splitTexts(data + 7, size - 7, limits);
    bool allValid = true;
    try {
        for (const std::string &t : texts)
            allValid = allValid && validUtf8(t);
    } catch (const Json::exception &) {
        allValid = false;
    }
    const evrelayd_notifyValues values = kind == NOTIFY_TC_CHANGE
                                             ? evrelayd_notifyValues{texts[0].c_str(), texts[1].c_str(),
                                                                     texts[2].c_str(), line}
                                             : evrelayd_notifyValues{texts[0].c_str(), texts[1].c_str(),
                                                                     texts[2].c_str(), texts[3].c_str()};

    std::array<char, 4096> full{};
    const int n = evrelayd_composeNotify(full.data(), full.size(), kind, values);
    if (n <= 0 || static_cast<size_t>(n) >= full.size() - 1 || strlen(full.data()) != static_cast<size_t>(n))
        __builtin_trap();
    const Json got = Json::parse(full.data(), nullptr, false);
    if (got.is_discarded() || (allValid && got != expected(kind, texts, line)))
        __builtin_trap();
    // The texts are the values from pv1 on; from pv2 after the fixed "feature" pair.
    const size_t firstText = kind == NOTIFY_OSTREL_FROM_TESSERA ? 2 : 1;
    for (size_t i = 0; i < (kind == NOTIFY_TC_CHANGE ? 3 : 4); ++i) {
        if (evrTestMemberBytes(full.data(), "pv" + std::to_string(firstText + i)) != texts[i])
            __builtin_trap();
    }

    std::vector<char> cut(shortLen, 'x');
    const int m = evrelayd_composeNotify(cut.data(), cut.size(), kind, values);
    const size_t want = std::min(static_cast<size_t>(n), shortLen - 1);
    if (static_cast<size_t>(m) != want || cut[want] != '\0' || memcmp(cut.data(), full.data(), want) != 0)
        __builtin_trap();
    return 0;
}
