#include "neigh/station.h"

#include "core/log.h"

#include <array>
#include <linux/rtnetlink.h>

namespace {

// The event kinds of a neighbour change.
constexpr std::array<const char *, 2> psEvrIfStatusNotification{"NeighbourAdded", "NeighbourDeleted"};

} // namespace

const char *evrelayd_typeName(int type)
{
    return type == RTM_NEWNEIGH ? "RTM_NEWNEIGH" : "RTM_DELNEIGH";
}

const char *evrelayd_statusOf(const evrelayd_station &st)
{
    return psEvrIfStatusNotification[st.type == RTM_NEWNEIGH ? 0 : 1];
}

void evrelayd_logStation(int level, const char *text, const evrelayd_station &st)
{
    evrelayd_logAs(level, "evrelayd_extractObj",
                   "evrelayd{%s, %d}:%s with data Interface [%s] MAC [%s] IP [%s] Msg [%s] \n", text, st.ifname,
                   st.mac, st.ip, evrelayd_statusOf(st));
}
