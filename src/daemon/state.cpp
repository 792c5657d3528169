// The state file's contents: the names of the interfaces stations were told
// with, the stations in the order of their reports, then the TC changes in
// the order they came, the one on its way first.
#include "daemon/state.h"

#include "core/core.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/statefile.h"
#include "neigh/known.h"
#include "neigh/station.h"
#include "ppa/ppa.h"
#include "ppa/tcqueue.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int64_t kWriteGapNs = kNsPerSecond;
// After a write that failed (a full RAM disk, a folder it may not write):
// an idle daemon must not wake every second for it.
constexpr int64_t kRetryGapNs = 10 * kNsPerSecond;

// ---- the write, safe in a signal handler ----

struct Snapshot {
    evrelayd_stateWriter w;
    evrelayd_stateHeader header{kStateMagic, kStateVersion, 0, 0, 0, 0};
};

void putIfname(int ifindex, const char *name, void *arg)
{
    auto &s = *static_cast<Snapshot *>(arg);
    evrelayd_stateIfname r{};
    r.ifindex = ifindex;
    memcpy(r.name, name, std::min(strlen(name), sizeof(r.name) - 1));
    evrelayd_putState(s.w, &r, sizeof(r));
    ++s.header.ifnames;
}

void putStation(int ifindex, uint32_t ipv4, const uint8_t *mac, int kind, void *arg)
{
    auto &s = *static_cast<Snapshot *>(arg);
    evrelayd_stateStation r{};
    r.ifindex = ifindex;
    r.ipv4 = ipv4;
    memcpy(r.mac, mac, sizeof(r.mac));
    r.kind = static_cast<uint8_t>(kind);
    evrelayd_putState(s.w, &r, sizeof(r));
    ++s.header.stations;
}

void putTc(const evrelayd_ppaEvent &ev, void *arg)
{
    auto &s = *static_cast<Snapshot *>(arg);
    const evrelayd_ppaValues v = evrelayd_ppaValuesOf(ev);
    const evrelayd_stateTc r{static_cast<uint8_t>(v.mode), static_cast<uint8_t>(v.action),
                             static_cast<uint8_t>(v.bond), 0, v.lineNumber};
    evrelayd_putState(s.w, &r, sizeof(r));
    ++s.header.tcChanges;
}

// ---- the read ----

bool nameFits(const evrelayd_stateIfname &r)
{
    return r.ifindex > 0 && r.name[0] != '\0' && memchr(r.name, '\0', sizeof(r.name)) != nullptr;
}

bool stationFits(const evrelayd_stateStation &r)
{
    return r.ifindex > 0 && r.ipv4 != 0 && r.spare == 0 &&
           (r.kind == NOTIFY_ARP_CHANGE || r.kind == NOTIFY_OSTREL_FROM_TESSERA);
}

evrelayd_ppaValues valuesOf(const evrelayd_stateTc &r)
{
    return {r.mode, r.action, r.bond, r.lineNumber};
}

const char *refusedRecord(const evrelayd_stateImage &image)
{
    for (size_t i = 0; i < image.header.ifnames; ++i) {
        if (!nameFits(image.ifname(i)))
            return "an interface name is out of range";
    }
    for (size_t i = 0; i < image.header.stations; ++i) {
        if (!stationFits(image.station(i)))
            return "a station is out of range";
    }
    evrelayd_ppaEvent ev{};
    for (size_t i = 0; i < image.header.tcChanges; ++i) {
        const evrelayd_stateTc r = image.tcChange(i);
        if (r.spare != 0 || !evrelayd_ppaEventOf(valuesOf(r), ev))
            return "a TC change is out of range";
    }
    return nullptr;
}

// The name the station's interface was told with, kUnknownIf for none.
void nameIn(const evrelayd_stateImage &image, int ifindex, char (&name)[kStationIfnameSize])
{
    memcpy(name, kUnknownIf, strlen(kUnknownIf) + 1);
    for (size_t i = 0; i < image.header.ifnames; ++i) {
        const evrelayd_stateIfname r = image.ifname(i);
        if (r.ifindex == ifindex)
            memcpy(name, r.name, sizeof(name));
    }
}

// Nothing is queued or on its way yet: the first goes out at once, the
// others wait in their order, and the stations wait for them all.
void takeTcChanges(const evrelayd_stateImage &image, evrelayd_tcQueue &tc)
{
    evrelayd_ppaEvent ev{};
    for (size_t i = 0; i < image.header.tcChanges; ++i) {
        (void)evrelayd_ppaEventOf(valuesOf(image.tcChange(i)), ev);
        tc.restore(ev);
    }
}

void sayRead(const char *path, const evrelayd_stateRead &r, const char *refused, size_t known, size_t tcPending)
{
    if (r.missing)
        evrelayd_log(EVR_INFO, AS_MAIN, "No state file [%s], nothing known from before\n", path);
    else if (r.error != 0)
        evrelayd_log(EVR_WARNING, AS_MAIN, "Error %d: State file [%s] could not be read, ignored\n", r.error, path);
    else if (refused != nullptr)
        evrelayd_log(EVR_WARNING, AS_MAIN, "State file [%s] ignored: %s\n", path, refused);
    else
        evrelayd_log(EVR_INFO, AS_MAIN, "State file [%s] read: %d stations known, %d TC changes to send\n", path,
                     static_cast<int>(known), static_cast<int>(tcPending));
}

} // namespace

inline evrelayd_daemonState::Fingerprint evrelayd_daemonState::now() const
{
    return {known_.changes(), tc_.made(), tc_.pending()};
}

inline bool evrelayd_daemonState::differs() const
{
    const Fingerprint fp = now();
    const bool same = fp.known == written_.known && fp.tcMade == written_.tcMade && fp.tcPending == written_.tcPending;
    return path_ != nullptr && (!inStep_ || !same);
}

inline int64_t evrelayd_daemonState::writeDueNs() const
{
    return lastNs_ + (failing_ ? kRetryGapNs : kWriteGapNs);
}

// 0, or the errno of what failed.
inline int evrelayd_daemonState::writeImage(const char *path) const
{
    Snapshot s;
    if (!evrelayd_openStateFile(s.w, path))
        return s.w.error;
    known_.forEachIfname(putIfname, &s);
    known_.forEach(putStation, &s);
    tc_.forEach(putTc, &s);
    return evrelayd_closeStateFile(s.w, s.header, path);
}

// Only the newest as many as the memory keeps now (br-lan's subnet may
// have shrunk): the older ones would be forgotten at once, a line each.
inline void evrelayd_daemonState::takeStations(const evrelayd_stateImage &image)
{
    const size_t count = image.header.stations;
    const size_t bound = evrelayd_knownStations::bound();
    char name[kStationIfnameSize];
    for (size_t i = count > bound ? count - bound : 0; i < count; ++i) {
        const evrelayd_stateStation r = image.station(i);
        nameIn(image, r.ifindex, name);
        known_.remember(r.ifindex, r.ipv4, r.mac, static_cast<evrelayd_notifyKind>(r.kind), name);
    }
}

inline void evrelayd_daemonState::write(int64_t nowNs)
{
    const Fingerprint fp = now();
    lastNs_ = nowNs;
    const int rc = writeImage(path_);
    if (rc != 0 && !failing_)
        evrelayd_log(EVR_ERROR, AS_WRITE_STATE, "Error %d: Unable to write the state file [%s]\n", rc, path_);
    failing_ = rc != 0;
    inStep_ = rc == 0;
    written_ = fp;
}

const char *evrelayd_daemonState::restoreImage(const evrelayd_stateImage &image)
{
    const char *refused = refusedRecord(image);
    if (refused != nullptr)
        return refused;
    takeStations(image);
    takeTcChanges(image, tc_);
    return nullptr;
}

void evrelayd_daemonState::restore(const char *path)
{
    evrelayd_stateImage image;
    const evrelayd_stateRead r = evrelayd_readStateFile(path, kStateBounds, image);
    const char *refused = r.refused;
    const bool good = !r.missing && r.error == 0 && refused == nullptr;
    if (good)
        refused = restoreImage(image);
    sayRead(path, r, refused, known_.count(), tc_.pending());
    // A file that was not taken is replaced a second later.
    path_ = path;
    inStep_ = good && refused == nullptr;
    written_ = now();
    lastNs_ = evrelayd_monotonicNs();
}

int64_t evrelayd_daemonState::dueNs() const
{
    return differs() ? writeDueNs() : kNever;
}

void evrelayd_daemonState::serve(int64_t nowNs)
{
    if (differs() && nowNs >= writeDueNs())
        write(nowNs);
}

void evrelayd_daemonState::saveAtStop()
{
    if (differs())
        (void)writeImage(path_);
}
