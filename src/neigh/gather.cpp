// A neighbour message made into the record of one station change.
#include "neigh/gather.h"

#include "core/core.h"
#include "core/log.h"
#include "core/platform.h"
#include "neigh/known.h"
#include "neigh/queue.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// As libnl's neighbour parser checks them: the rest is taken as it comes.
constexpr std::array<struct nla_policy, NDA_MAX + 1> kNeighbourPolicy = [] {
    std::array<struct nla_policy, NDA_MAX + 1> policy{};
    policy[NDA_CACHEINFO].minlen = sizeof(struct nda_cacheinfo);
    policy[NDA_PROBES].type = NLA_U32;
    return policy;
}();

const uint8_t *bytesOf(const struct nlattr *attr)
{
    return static_cast<const uint8_t *>(nla_data(attr));
}

uint32_t ipv4Of(const evrelayd_neighbour &neigh)
{
    uint32_t word = 0;
    if (neigh.family == AF_INET && neigh.dst != nullptr && nla_len(neigh.dst) == sizeof(word))
        memcpy(&word, bytesOf(neigh.dst), sizeof(word));
    return word;
}

// The link-layer address. `ip neigh del` makes the kernel send the
// deletion without one: a station reported before keeps the MAC it had.
bool gatherLinkAddress(const evrelayd_neighbour &neigh, const evrelayd_station *earlier, evrelayd_station &st)
{
    if (evrelayd_hasStationAddress(neigh)) {
        memcpy(st.mac, bytesOf(neigh.lladdr), sizeof(st.mac));
        return true;
    }
    if (neigh.lladdr != nullptr || earlier == nullptr)
        return false;
    memcpy(st.mac, earlier->mac, sizeof(st.mac));
    return true;
}

void gatherInterface(const evrelayd_neighbour &neigh, const evrelayd_station *earlier, evrelayd_ifnames &names,
                     evrelayd_station &st)
{
    st.ifindex = neigh.ifindex;
    if (st.ifindex < 0)
        st.notes |= kNoIfindex;
    else if (!names.lookup(st.ifindex, st.ifname))
        evrelayd_nameGoneInterface(st, earlier);
    if (st.notes & (kNoIfindex | kNoIfname))
        snprintf(st.ifname, sizeof(st.ifname), "%s", kUnknownIf);
}

// Kept as libnl's neighbour parser makes it: the whole attribute (the
// kernel gives at most kAddressBytes), the family guessed from its length,
// all of it the prefix. Its text is made when a line or a notification
// needs it.
void gatherAddress(const evrelayd_neighbour &neigh, evrelayd_station &st)
{
    if (neigh.dst == nullptr) {
        st.notes |= kNoDestination;
        st.ip = kNoDestinationAddress;
        return;
    }
    const auto len = static_cast<unsigned>(nla_len(neigh.dst));
    st.ip.len = static_cast<uint8_t>(len < kAddressBytes ? len : kAddressBytes);
    st.ip.family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : AF_UNSPEC;
    st.ip.prefixlen = static_cast<uint8_t>(8 * st.ip.len);
    memcpy(st.ip.bytes, bytesOf(neigh.dst), st.ip.len);
}

} // namespace

bool evrelayd_interfaceNames::nameOf(int ifindex, char (&name)[kStationIfnameSize])
{
    if (!sock_.valid())
        sock_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq req {};
    req.ifr_ifindex = ifindex;
    if (!sock_.valid() || ioctl(sock_.get(), SIOCGIFNAME, &req) != 0)
        return false;
    static_assert(sizeof(req.ifr_name) == sizeof(name), "a name as the kernel gives it");
    memcpy(name, req.ifr_name, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    return true;
}

bool evrelayd_ifnames::lookup(int ifindex, char (&name)[kStationIfnameSize])
{
    for (Name &n : names_) {
        if (n.ifindex == 0) {
            n.ifindex = ifindex;
            n.named = kernel_->nameOf(ifindex, n.name);
        }
        if (n.ifindex == ifindex) {
            memcpy(name, n.name, sizeof(name));
            return n.named;
        }
    }
    return kernel_->nameOf(ifindex, name);
}

bool evrelayd_earlierWords::latest(int ifindex, uint32_t ipv4, evrelayd_station &record) const
{
    const evrelayd_station *queued = pending.latestOf(ifindex, ipv4);
    const bool wasTold = told.toldOf(ifindex, ipv4, record);
    if (queued == nullptr)
        return wasTold;
    // A pending change is handled before the one asking, so it is the newer
    // word; but a pending change that has no name leaves the told one's.
    memcpy(record.mac, queued->mac, sizeof(record.mac));
    if (strcmp(queued->ifname, kUnknownIf) != 0)
        memcpy(record.ifname, queued->ifname, sizeof(record.ifname));
    else if (!wasTold)
        record.ifname[0] = '\0';
    return true;
}

// The interface is gone by the time its message is read (a re-created
// br-lan, say): a known station's deletion keeps the name it was told with.
void evrelayd_nameGoneInterface(evrelayd_station &st, const evrelayd_station *earlier)
{
    if (earlier == nullptr || earlier->ifname[0] == '\0') {
        st.notes |= kNoIfname;
        return;
    }
    snprintf(st.ifname, sizeof(st.ifname), "%s", earlier->ifname);
}

int evrelayd_parseNeighbour(struct nlmsghdr *hdr, evrelayd_neighbour &neigh)
{
    std::array<struct nlattr *, NDA_MAX + 1> attrs{};
    const int rc = nlmsg_parse(hdr, sizeof(struct ndmsg), attrs.data(), NDA_MAX, kNeighbourPolicy.data());
    if (rc < 0)
        return rc;
    const auto *ndm = static_cast<const struct ndmsg *>(nlmsg_data(hdr));
    neigh = {ndm->ndm_family, ndm->ndm_ifindex, ndm->ndm_state, attrs[NDA_DST], attrs[NDA_LLADDR]};
    return 0;
}

// A tun device's neighbour, say, has an empty one.
bool evrelayd_hasStationAddress(const evrelayd_neighbour &neigh)
{
    return neigh.lladdr != nullptr && nla_len(neigh.lladdr) == ETH_ALEN;
}

bool evrelayd_gatherStation(const evrelayd_neighbour &neigh, int type, const evrelayd_earlierWords &earlier,
                            evrelayd_ifnames &names, evrelayd_station &st)
{
    st = evrelayd_station{};
    st.type = static_cast<uint8_t>(type);
    st.family = static_cast<uint8_t>(neigh.family);
    st.ipv4 = ipv4Of(neigh);
    st.arrivedNs = evrelayd_monotonicNs();
    // Only a deletion of an IPv4 station is told with what was said before.
    evrelayd_station before;
    const bool known = type == RTM_DELNEIGH && st.ipv4 != 0 &&
                       earlier.latest(neigh.ifindex, st.ipv4, before);
    const evrelayd_station *said = known ? &before : nullptr;
    if (!gatherLinkAddress(neigh, said, st)) {
        evrelayd_log(EVR_DEBUG, AS_EXTRACT_OBJ,
                     "Invalid MAC/Link Address Received from Kernel space in %s notification\n",
                     evrelayd_typeName(type));
        return false;
    }
    gatherInterface(neigh, said, names, st);
    gatherAddress(neigh, st);
    return true;
}
