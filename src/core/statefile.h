// The state file: what the daemon keeps across a restart, in one file on
// the RAM disk. Binary records in the machine's own byte order (the file
// never leaves the box) after a header that counts them and a checksum of
// everything after it. It is written whole under another name and renamed
// over the old one, so a reader sees the old file or the new one; the
// write uses only calls that are safe in a signal handler, as the stop
// writes it from its handler. It is read as outside input: anything that
// is not a whole file of ours is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kStateMagic = 0x53525645; // "EVRS" in a little-endian file
constexpr uint16_t kStateVersion = 1;

struct evrelayd_stateHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t ifnames;   // evrelayd_stateIfname records
    uint32_t stations;  // evrelayd_stateStation records, after the names
    uint32_t tcChanges; // evrelayd_stateTc records, after the stations
    uint32_t checksum;  // FNV-1a of every byte after the header
};
static_assert(sizeof(evrelayd_stateHeader) == 20, "the header has no padding");

struct evrelayd_stateIfname {
    int32_t ifindex;
    char name[16]; // NUL-terminated
};
struct evrelayd_stateStation {
    int32_t ifindex;
    uint32_t ipv4; // as the kernel gave it
    uint8_t mac[6];
    uint8_t kind;
    uint8_t spare; // 0
};
struct evrelayd_stateTc {
    uint8_t mode; // the driver's attribute values
    uint8_t action;
    uint8_t bond;
    uint8_t spare; // 0
    int32_t lineNumber;
};
static_assert(sizeof(evrelayd_stateIfname) == 20 && sizeof(evrelayd_stateStation) == 16 &&
                  sizeof(evrelayd_stateTc) == 8,
              "the records have no padding");

// The most records of each kind a file may hold.
struct evrelayd_stateBounds {
    size_t ifnames;
    size_t stations;
    size_t tcChanges;
};

uint32_t evrelayd_stateChecksum(const uint8_t *data, size_t len);

// A file being written: records are buffered, summed and written as the
// buffer fills. Lives on the writer's stack, so it is small: the daemon's
// stack stays within the pages it dirties anyway.
struct evrelayd_stateWriter {
    int fd = -1;
    int error = 0; // errno of the first call that failed
    uint32_t sum = 0;
    size_t used = 0;
    char temp[256] = {};
    uint8_t buf[1024];
};

// Opens PATH.tmp afresh (a leftover is removed first), never following a
// link, for the owner alone. false with w.error set when it cannot.
bool evrelayd_openStateFile(evrelayd_stateWriter &w, const char *path);
void evrelayd_putState(evrelayd_stateWriter &w, const void *data, size_t len);
// Writes the header with its checksum and renames the file over path: 0,
// or the errno of what failed (the temporary file is then removed).
int evrelayd_closeStateFile(evrelayd_stateWriter &w, evrelayd_stateHeader header, const char *path);

// A file read whole. Owns its bytes; its records follow the header, each
// taken out by copy (the bytes have no alignment to rely on).
struct evrelayd_stateImage {
    evrelayd_stateImage() = default;
    evrelayd_stateImage(const evrelayd_stateImage &) = delete;
    evrelayd_stateImage &operator=(const evrelayd_stateImage &) = delete;
    ~evrelayd_stateImage();

    // Room for size bytes in data (malloc): false when there is none.
    bool reserve(size_t len);
    evrelayd_stateIfname ifname(size_t i) const;
    evrelayd_stateStation station(size_t i) const;
    evrelayd_stateTc tcChange(size_t i) const;

    evrelayd_stateHeader header{}; // valid once parsed
    uint8_t *data = nullptr;
    size_t size = 0;
};

// Checks the header of image's bytes against their size, the bounds and
// the checksum, and takes it into image.header: null, or why not. The
// records themselves are not looked at.
const char *evrelayd_parseStateImage(evrelayd_stateImage &image, const evrelayd_stateBounds &bounds);

// What became of a read.
struct evrelayd_stateRead {
    bool missing;        // there is no file
    int error;           // errno of an open or read that failed otherwise
    const char *refused; // why the file is not taken, else null
};

// Reads and parses path into image: a regular file of the daemon's own
// user that no one else may write, never through a link, opened so that a
// FIFO cannot hold the read, and no larger than the bounds allow.
evrelayd_stateRead evrelayd_readStateFile(const char *path, const evrelayd_stateBounds &bounds,
                                          evrelayd_stateImage &image);
