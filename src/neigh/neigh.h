// Neighbour (ARP) events of LAN stations and the checks applied to them.
#pragma once

#include "bridge/bridge.h"
#include "core/gateway.h"
#include "notify/notify.h"

#include <cstddef>
#include <cstdint>

// The IPv4 address text of a neighbour that came without destination address.
constexpr const char *kNoAddress = "0.0.0.0";

struct nl_msg;
struct nl_object;

// Valid-message callback of the routing socket: queues each neighbour change.
int evrelayd_parseMsg(struct nl_msg *msg, void *arg);
void evrelayd_extractObj(struct nl_object *obj, void *arg);

// One neighbour change as it arrived, waiting for the decision chain.
struct evrelayd_station {
    char mac[kStationMacSize];
    char ifname[kStationIfnameSize];
    char ip[kStationIpSize];
    int type; // RTM_NEWNEIGH or RTM_DELNEIGH
    int family;
    int ifindex;
    uint32_t ipv4;     // the IPv4 destination as the kernel gave it; 0 for none
    int64_t arrivedNs; // on the monotonic clock
    unsigned notes;    // what the kernel left out (evrelayd_stationNote bits), told when the change is handled
    // What the bridge's forwarding listing that served the change said of its MAC.
    uint8_t listing; // evrelayd_listingState
    bool ownAddress; // a line holds "yes" and the MAC
    bool wiredPort;  // a line holds "eth0" and the MAC
    bool lineHit;    // the line being read holds the MAC
    bool fromTable;  // read from the kernel's table: nothing to wait for
};

enum evrelayd_listingState : uint8_t {
    kUnlisted = 0,
    kAsked,         // due, its listing is being read
    kListed,        // answered by a listing
    kListingFailed, // its listing could not be had
};

// What the kernel left out of a change; each has its line when the change is
// handled, so that a change's lines stay together however long it waited.
enum evrelayd_stationNote : unsigned {
    kNoIfindex = 1,
    kNoIfname = 2,
    kNoDestination = 4,
};

// What the decision chain asks about a station and what it starts: the
// bridge's listing, the subnet of the bridge, the children. The daemon keeps
// the real functions; a unit test installs its own for a while, so the
// chain's order and lines can be checked without root or child.
struct evrelayd_stationChecks {
    int (*readListing)(ostrel_listingSink sink, void *arg);
    uint32_t (*macIsMine)(const evrelayd_station &st);
    uint32_t (*isMcastEthaddr)(const char *mac);
    uint32_t (*ipIsLanNetwork)(const char *ip);
    uint32_t (*interfaceIsEthernet)(const evrelayd_station &st);
    void (*sendNotify)(const char *func, evrelayd_notifyKind kind, const evrelayd_notifyValues &values);
    void (*runMeshScript)();
    // The script's line, and its start put off until a run of changes ends.
    void (*logMeshScript)();
    void (*startMeshScript)();
};
extern evrelayd_stationChecks gStationChecks;

// Far beyond any backlog of a home LAN. A full queue first sheds the changes
// that a later pending change of the same station supersedes; when that frees
// nothing, the changes a resync of the kernel's table brings back make room.
constexpr size_t kStationQueueBound = 2048;
// The stations remembered: as many as br-lan's subnet has addresses, within
// these bounds; beyond that the one reported longest ago is forgotten.
constexpr size_t kKnownStationMin = 1024;
constexpr size_t kKnownStationMax = 65536;
size_t evrelayd_knownStationBound();

// Whether the decision chain asks the bridge's listing about the change,
// and when the change is due for the chain (monotonic nanoseconds).
bool evrelayd_needsListing(const evrelayd_station &st);
int64_t evrelayd_dueNs(const evrelayd_station &st);
// Milliseconds from nowNs until the oldest pending change is due (0 when
// due), -1 when none is pending.
int evrelayd_stationWaitMs(int64_t nowNs);
// Runs the decision chain for the oldest pending change when it is due at
// nowNs, reading the bridge's listing first when it needs one; then starts a
// mesh script that was put off, once no change is due or it is overdue.
void evrelayd_serveStation(int64_t nowNs);
// Reads one listing for every pending change that needs one and is due at
// nowNs, and keeps its answers with each.
void evrelayd_answerDueStations(int64_t nowNs);
// Queues a change; 0 when queued, 1 when it equals the latest pending change
// of the same station, -1 when the queue is full even once superseded
// changes are shed.
int evrelayd_queueStation(const evrelayd_station &st);
const evrelayd_station *evrelayd_headStation();
// The pending changes in order of arrival, i below evrelayd_pendingCount().
size_t evrelayd_pendingCount();
evrelayd_station &evrelayd_pendingStation(size_t i);
// The latest pending change of a station, null when none is pending.
const evrelayd_station *evrelayd_pendingOf(int ifindex, uint32_t ipv4);
void evrelayd_popStation();
void evrelayd_dropStations();
// Drops every pending change but the additions of IPv4 stations, which keep
// their place and arrival; a read of the kernel's table brings back what else
// keeperd needs.
void evrelayd_keepAddressedStations();

// Stations reported as present, by interface index and IPv4 address, so a
// deletion that comes without link-layer address can still be reported, and
// with the kind the station had. The MAC is that of the latest pending change
// of the station, else the one it was reported with; null for a station never
// seen. The kind is the one it was last reported with, -1 for none.
const char *evrelayd_knownMac(int ifindex, uint32_t ipv4);
int evrelayd_knownKind(int ifindex, uint32_t ipv4);
// Whether the station was last reported present with this MAC.
bool evrelayd_knownAs(int ifindex, uint32_t ipv4, const char *mac);
void evrelayd_rememberStation(int ifindex, uint32_t ipv4, const char *mac, evrelayd_notifyKind kind);
void evrelayd_forgetStation(int ifindex, uint32_t ipv4);
// Marks a station as still in the kernel's table during a resync.
void evrelayd_markKnownSeen(int ifindex, uint32_t ipv4);
// Calls fn (unless null) for every known station not marked since the last
// call, then clears the marks.
void evrelayd_forEachUnseenKnown(void (*fn)(int ifindex, uint32_t ipv4, const char *mac));

// Set after a lost receive or a change the full queue could not take: the
// kernel's neighbour table is read afresh once the socket is drained and the
// queue has room.
extern bool gNeighResyncDue;
void evrelayd_resyncNeighbours();
// At start: every station of the kernel's table is reported as present.
void evrelayd_reportPresentStations();

uint32_t ostrel_parse_ipv4(const char *text);
uint32_t ostrel_is_mcast_ethaddr(const char *mac);
uint32_t ostrel_check_IP_is_LAN_network(const char *ip);
// What the listing that served st said: on eth0, own address. A listing that
// could not be had counts as eth0 and as foreign, each after its ERROR line.
uint32_t ostrel_check_interface_is_ethernet(const evrelayd_station &st);
uint32_t ostrel_check_MAC_is_mine(const evrelayd_station &st);
