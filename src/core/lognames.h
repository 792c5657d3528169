// The names a log reader sees in "evrelayd{NAME, LINE}:". The gateway's
// readers match them, so they are kept here, apart from what the code's
// functions are called: a renamed or split function changes no line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// AS_MAIN, AS_EXTRACT_OBJ and AS_PARSE_PPA_EVENT name start-up's, a
// neighbour change's and a TC message's own lines, whichever helper writes
// them; the other names are each one step's (a bridge read, a check ...).
enum evrelayd_logName : uint8_t {
    AS_MAIN,
    AS_LOG,
    AS_CHECK_SENDER,
    AS_CHILD_NOT_STARTED,
    AS_CHILD_OUTLIVED,
    AS_FIND_BRIDGE,
    AS_GET_BRIDGE_ADDR,
    AS_GET_BRIDGE_IP_ADDR,
    AS_GET_BRIDGE_NETMASK,
    AS_LISTING_ENDED_WELL,
    AS_BEGIN_OUTAGE,
    AS_END_OUTAGE,
    AS_REFUSED_DELIVERY,
    AS_FAILED_DELIVERY,
    AS_START_MESH_SCRIPT,
    AS_PARSE_PPA_EVENT,
    AS_PARSE_CTRL_EVENT,
    AS_SETUP_CTRL_WATCH,
    AS_SERVE_CTRL_WATCH,
    AS_DROP_OLDEST_TC_CHANGE,
    AS_MCAST_CHK_HANDLER,
    AS_PARSE_MSG,
    AS_EXTRACT_OBJ,
    AS_RESYNC_NEIGHBOURS,
    AS_FORGET_OLDEST,
    AS_REMEMBER_STATION,
    AS_CHECK_IP_IS_LAN_NETWORK,
    AS_CHECK_INTERFACE_IS_ETHERNET,
    AS_CHECK_MAC_IS_MINE,
    AS_WRITE_STATE,
    AS_NAME_COUNT, // not a name: the number of names, for the table
};

struct evrelayd_logNameRow {
    evrelayd_logName name;
    const char *text;
};

inline constexpr std::array<evrelayd_logNameRow, AS_NAME_COUNT> kLogNames{{
    {AS_MAIN, "main"},
    {AS_LOG, "evrelayd_log"},
    {AS_CHECK_SENDER, "evrelayd_checkSender"},
    {AS_CHILD_NOT_STARTED, "evrelayd_childNotStarted"},
    {AS_CHILD_OUTLIVED, "evrelayd_childOutlived"},
    {AS_FIND_BRIDGE, "ostrel_find_bridge"},
    {AS_GET_BRIDGE_ADDR, "ostrel_get_bridge_addr"},
    {AS_GET_BRIDGE_IP_ADDR, "ostrel_get_bridge_IP_addr"},
    {AS_GET_BRIDGE_NETMASK, "ostrel_get_bridge_netmask"},
    {AS_LISTING_ENDED_WELL, "evrelayd_listingEndedWell"},
    {AS_BEGIN_OUTAGE, "evrelayd_beginOutage"},
    {AS_END_OUTAGE, "evrelayd_endOutage"},
    {AS_REFUSED_DELIVERY, "evrelayd_refusedDelivery"},
    {AS_FAILED_DELIVERY, "evrelayd_failedDelivery"},
    {AS_START_MESH_SCRIPT, "evrelayd_startMeshScript"},
    {AS_PARSE_PPA_EVENT, "evrelayd_parsePpaEvent"},
    {AS_PARSE_CTRL_EVENT, "evrelayd_parseCtrlEvent"},
    {AS_SETUP_CTRL_WATCH, "evrelayd_setupCtrlWatch"},
    {AS_SERVE_CTRL_WATCH, "serveCtrlWatch"},
    {AS_DROP_OLDEST_TC_CHANGE, "evrelayd_dropOldestTcChange"},
    {AS_MCAST_CHK_HANDLER, "evrelayd_mcastChkHandler"},
    {AS_PARSE_MSG, "evrelayd_parseMsg"},
    {AS_EXTRACT_OBJ, "evrelayd_extractObj"},
    {AS_RESYNC_NEIGHBOURS, "evrelayd_resyncNeighbours"},
    {AS_FORGET_OLDEST, "forgetOldest"},
    {AS_REMEMBER_STATION, "evrelayd_rememberStation"},
    {AS_CHECK_IP_IS_LAN_NETWORK, "ostrel_check_IP_is_LAN_network"},
    {AS_CHECK_INTERFACE_IS_ETHERNET, "ostrel_check_interface_is_ethernet"},
    {AS_CHECK_MAC_IS_MINE, "ostrel_check_MAC_is_mine"},
    {AS_WRITE_STATE, "evrelayd_writeState"},
}};

// Each row at its name's place, so that a lookup is one index.
constexpr bool evrelayd_logNamesInPlace()
{
    for (size_t i = 0; i < kLogNames.size(); ++i) {
        if (kLogNames[i].name != i)
            return false;
    }
    return true;
}
static_assert(evrelayd_logNamesInPlace(), "kLogNames in the order of evrelayd_logName");

// A name as its text, made where the name is written: a helper that logs for
// its caller takes one of these, so that every text is known at its call and
// the table itself never reaches the daemon.
class evrelayd_readerName {
public:
    // None yet, for a record that is given its name before its first line.
    constexpr evrelayd_readerName() = default;
    constexpr evrelayd_readerName(evrelayd_logName name) : text_(kLogNames[name].text) {}
    constexpr const char *text() const
    {
        return text_;
    }

private:
    const char *text_ = nullptr;
};
