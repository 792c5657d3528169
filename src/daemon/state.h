// What keeperd was told, kept across a stop, a crash and a respawn in the
// state file (core/statefile.h): the memory of stations (neigh/known.h)
// and the TC changes not yet delivered (ppa/tcqueue.h).
#pragma once

#include "core/core.h"
#include "core/statefile.h"
#include "neigh/known.h"
#include "ppa/tcqueue.h"

#include <cstddef>
#include <cstdint>

// The most the file holds: the memory's names and stations, the TC changes
// queued and the one on its way.
constexpr evrelayd_stateBounds kStateBounds{kKnownIfnames, kKnownStationMax, kTcPendingBound};

// The file's owner: what it was written with, and when. The stop's signal
// handler writes it from the memory of stations and the TC changes, so the
// daemon keeps its one in static storage.
class evrelayd_daemonState {
public:
    constexpr evrelayd_daemonState(evrelayd_knownStations &known, evrelayd_tcQueue &tc) : known_(known), tc_(tc) {}
    evrelayd_daemonState(const evrelayd_daemonState &) = delete;
    evrelayd_daemonState &operator=(const evrelayd_daemonState &) = delete;

    // At start, before the table read: the memory filled from the file at
    // path and its TC changes sent first, or one line saying why the file
    // was not taken (the memory then stays empty). From then on the file
    // follows what it holds.
    void restore(const char *path);
    // The same from a file's bytes (parsed by evrelayd_parseStateImage): its
    // records checked, every one, and only then taken. Null, or why not.
    const char *restoreImage(const evrelayd_stateImage &image);
    // When the file wants writing, kNever for never: at most once a second
    // while what it holds changes.
    int64_t dueNs() const;
    // Writes it when its time has come.
    void serve(int64_t nowNs);
    // The write of a stop, from its signal handler: calls safe there only.
    // Nothing is written before the file was read, as it would be lost.
    void saveAtStop();

private:
    // What the file holds, told by the owners' counts: it differs from the
    // memory when one of them moved since it was written.
    struct Fingerprint {
        unsigned known;
        unsigned tcMade;
        size_t tcPending;
    };
    Fingerprint now() const;
    bool differs() const;
    int64_t writeDueNs() const;
    int writeImage(const char *path) const;
    void takeStations(const evrelayd_stateImage &image);
    void write(int64_t nowNs);

    evrelayd_knownStations &known_;
    evrelayd_tcQueue &tc_;
    const char *path_ = nullptr; // set once read: the file is written from then on
    bool inStep_ = false;        // it held what written_ says
    Fingerprint written_{};
    int64_t lastNs_ = -kNsPerSecond; // the last write: one gap before the clock's start
    bool failing_ = false;           // said once until a write works again
};
