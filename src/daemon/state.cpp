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

// What the file holds, told by the owners' counts: it differs from the
// memory when one of them moved since it was written.
struct Fingerprint {
    unsigned known;
    unsigned tcMade;
    size_t tcPending;
};

bool operator==(const Fingerprint &a, const Fingerprint &b)
{
    return a.known == b.known && a.tcMade == b.tcMade && a.tcPending == b.tcPending;
}

Fingerprint now()
{
    return {evrelayd_knownChanges(), evrelayd_tcChangesMade(), evrelayd_tcChangesPending()};
}

struct StateFile {
    const char *path = nullptr; // set once read: the file is written from then on
    bool inStep = false;        // it held what `written` says
    Fingerprint written{};
    int64_t lastNs = -kWriteGapNs; // the last write
    bool failing = false;           // said once until a write works again
};

StateFile gState;

bool differs()
{
    return gState.path != nullptr && (!gState.inStep || !(now() == gState.written));
}

int64_t dueNs()
{
    return gState.lastNs + (gState.failing ? kRetryGapNs : kWriteGapNs);
}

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

// 0, or the errno of what failed.
int writeImage(const char *path)
{
    Snapshot s;
    if (!evrelayd_openStateFile(s.w, path))
        return s.w.error;
    evrelayd_forEachKnownIfname(putIfname, &s);
    evrelayd_forEachKnown(putStation, &s);
    evrelayd_forEachTcChange(putTc, &s);
    return evrelayd_closeStateFile(s.w, s.header, path);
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

// Only the newest as many as the memory keeps now (br-lan's subnet may
// have shrunk): the older ones would be forgotten at once, a line each.
void takeStations(const evrelayd_stateImage &image)
{
    const size_t count = image.header.stations;
    const size_t bound = evrelayd_knownStationBound();
    char name[kStationIfnameSize];
    for (size_t i = count > bound ? count - bound : 0; i < count; ++i) {
        const evrelayd_stateStation r = image.station(i);
        nameIn(image, r.ifindex, name);
        evrelayd_rememberStation(r.ifindex, r.ipv4, r.mac, static_cast<evrelayd_notifyKind>(r.kind), name);
    }
}

// Nothing is queued or on its way yet: the first goes out at once, the
// others wait in their order, and the stations wait for them all.
void takeTcChanges(const evrelayd_stateImage &image)
{
    evrelayd_ppaEvent ev{};
    for (size_t i = 0; i < image.header.tcChanges; ++i) {
        (void)evrelayd_ppaEventOf(valuesOf(image.tcChange(i)), ev);
        evrelayd_restoreTcChange(ev);
    }
}

void sayRead(const char *path, const evrelayd_stateRead &r, const char *refused)
{
    if (r.missing)
        evrelayd_log(EVR_INFO, AS_MAIN, "No state file [%s], nothing known from before\n", path);
    else if (r.error != 0)
        evrelayd_log(EVR_WARNING, AS_MAIN, "Error %d: State file [%s] could not be read, ignored\n", r.error, path);
    else if (refused != nullptr)
        evrelayd_log(EVR_WARNING, AS_MAIN, "State file [%s] ignored: %s\n", path, refused);
    else
        evrelayd_log(EVR_INFO, AS_MAIN, "State file [%s] read: %d stations known, %d TC changes to send\n", path,
                     static_cast<int>(evrelayd_knownCount()), static_cast<int>(evrelayd_tcChangesPending()));
}

void evrelayd_writeState(int64_t nowNs)
{
    const Fingerprint fp = now();
    gState.lastNs = nowNs;
    const int rc = writeImage(gState.path);
    if (rc != 0 && !gState.failing)
        evrelayd_log(EVR_ERROR, AS_WRITE_STATE, "Error %d: Unable to write the state file [%s]\n", rc, gState.path);
    gState.failing = rc != 0;
    gState.inStep = rc == 0;
    gState.written = fp;
}

} // namespace

const char *evrelayd_restoreStateImage(const evrelayd_stateImage &image)
{
    const char *refused = refusedRecord(image);
    if (refused != nullptr)
        return refused;
    takeStations(image);
    takeTcChanges(image);
    return nullptr;
}

void evrelayd_restoreState(const char *path)
{
    evrelayd_stateImage image;
    const evrelayd_stateRead r = evrelayd_readStateFile(path, kStateBounds, image);
    const char *refused = r.refused;
    const bool good = !r.missing && r.error == 0 && refused == nullptr;
    if (good)
        refused = evrelayd_restoreStateImage(image);
    sayRead(path, r, refused);
    // A file that was not taken is replaced a second later.
    gState.path = path;
    gState.inStep = good && refused == nullptr;
    gState.written = now();
    gState.lastNs = evrelayd_monotonicNs();
}

int64_t evrelayd_stateDueNs()
{
    return differs() ? dueNs() : kNever;
}

void evrelayd_serveState(int64_t nowNs)
{
    if (differs() && nowNs >= dueNs())
        evrelayd_writeState(nowNs);
}

void evrelayd_saveStateAtStop()
{
    if (differs())
        (void)writeImage(gState.path);
}
