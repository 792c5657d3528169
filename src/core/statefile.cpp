#include "core/statefile.h"

#include "core/fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kFnvBasis = 2166136261U;
constexpr uint32_t kFnvPrime = 16777619U;
constexpr char kTempSuffix[] = ".tmp";

constexpr const char *kSymlink = "it is a symbolic link";
constexpr const char *kNotRegular = "it is not a regular file";
constexpr const char *kNotOurs = "it is not the daemon's own: another user owns it or may write it";
constexpr const char *kTruncated = "it is truncated";

uint32_t sumOf(uint32_t sum, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        sum = (sum ^ data[i]) * kFnvPrime;
    return sum;
}

// 0, or the errno of the write that failed.
int writeAll(int fd, const uint8_t *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

void flush(evrelayd_stateWriter &w)
{
    if (w.error == 0 && w.used > 0)
        w.error = writeAll(w.fd, w.buf, w.used);
    w.used = 0;
}

void failed(evrelayd_stateWriter &w)
{
    if (w.error == 0)
        w.error = errno;
}

size_t sizeOf(const evrelayd_stateHeader &h)
{
    return sizeof(h) + h.ifnames * sizeof(evrelayd_stateIfname) + h.stations * sizeof(evrelayd_stateStation) +
           h.tcChanges * sizeof(evrelayd_stateTc);
}

size_t largest(const evrelayd_stateBounds &b)
{
    return sizeof(evrelayd_stateHeader) + b.ifnames * sizeof(evrelayd_stateIfname) +
           b.stations * sizeof(evrelayd_stateStation) + b.tcChanges * sizeof(evrelayd_stateTc);
}

// What the file is, before a byte of it is read.
const char *refusedFile(int fd, const evrelayd_stateBounds &bounds, size_t &size, int &error)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode))
        return kNotRegular;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return kNotOurs;
    if (static_cast<uint64_t>(st.st_size) > largest(bounds))
        return "it is larger than a state file can be";
    size = static_cast<size_t>(st.st_size);
    return nullptr;
}

// Up to image.size bytes, fewer when the file ends first: 0, or errno.
int readInto(int fd, evrelayd_stateImage &image)
{
    size_t got = 0;
    while (got < image.size) {
        const ssize_t n = read(fd, image.data + got, image.size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    image.size = got;
    return 0;
}

} // namespace

uint32_t evrelayd_stateChecksum(const uint8_t *data, size_t len)
{
    return sumOf(kFnvBasis, data, len);
}

bool evrelayd_openStateFile(evrelayd_stateWriter &w, const char *path)
{
    const size_t len = strlen(path);
    if (len + sizeof(kTempSuffix) > sizeof(w.temp)) {
        w.error = ENAMETOOLONG;
        return false;
    }
    memcpy(w.temp, path, len);
    memcpy(w.temp + len, kTempSuffix, sizeof(kTempSuffix));
    // What a write cut short left, or whatever else took the name.
    (void)unlink(w.temp);
    w.fd = open(w.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (w.fd < 0) {
        failed(w);
        return false;
    }
    w.sum = kFnvBasis;
    // The header's place: it is written last, with the checksum.
    memset(w.buf, 0, sizeof(evrelayd_stateHeader));
    w.used = sizeof(evrelayd_stateHeader);
    return true;
}

void evrelayd_putState(evrelayd_stateWriter &w, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    w.sum = sumOf(w.sum, p, len);
    while (len > 0) {
        if (w.used == sizeof(w.buf))
            flush(w);
        const size_t n = std::min(len, sizeof(w.buf) - w.used);
        memcpy(w.buf + w.used, p, n);
        w.used += n;
        p += n;
        len -= n;
    }
}

int evrelayd_closeStateFile(evrelayd_stateWriter &w, evrelayd_stateHeader header, const char *path)
{
    flush(w);
    header.checksum = w.sum;
    if (w.error == 0 && lseek(w.fd, 0, SEEK_SET) != 0)
        failed(w);
    if (w.error == 0)
        w.error = writeAll(w.fd, reinterpret_cast<const uint8_t *>(&header), sizeof(header));
    if (close(w.fd) != 0)
        failed(w);
    w.fd = -1;
    if (w.error == 0 && rename(w.temp, path) != 0)
        failed(w);
    if (w.error != 0)
        (void)unlink(w.temp);
    return w.error;
}

evrelayd_stateImage::~evrelayd_stateImage()
{
    free(data);
}

bool evrelayd_stateImage::reserve(size_t len)
{
    free(data);
    data = len == 0 ? nullptr : static_cast<uint8_t *>(malloc(len));
    size = data == nullptr ? 0 : len;
    return len == 0 || data != nullptr;
}

evrelayd_stateIfname evrelayd_stateImage::ifname(size_t i) const
{
    evrelayd_stateIfname r{};
    memcpy(&r, data + sizeof(header) + i * sizeof(r), sizeof(r));
    return r;
}

evrelayd_stateStation evrelayd_stateImage::station(size_t i) const
{
    evrelayd_stateStation r{};
    memcpy(&r, data + sizeof(header) + header.ifnames * sizeof(evrelayd_stateIfname) + i * sizeof(r), sizeof(r));
    return r;
}

evrelayd_stateTc evrelayd_stateImage::tcChange(size_t i) const
{
    evrelayd_stateTc r{};
    memcpy(&r,
           data + sizeof(header) + header.ifnames * sizeof(evrelayd_stateIfname) +
               header.stations * sizeof(evrelayd_stateStation) + i * sizeof(r),
           sizeof(r));
    return r;
}

const char *evrelayd_parseStateImage(evrelayd_stateImage &image, const evrelayd_stateBounds &bounds)
{
    if (image.size == 0)
        return "it is empty";
    evrelayd_stateHeader h{};
    if (image.size < sizeof(h))
        return kTruncated;
    memcpy(&h, image.data, sizeof(h));
    if (h.magic != kStateMagic)
        return "it is not a state file";
    if (h.version != kStateVersion)
        return "it is of another version";
    if (h.ifnames > bounds.ifnames || h.stations > bounds.stations || h.tcChanges > bounds.tcChanges)
        return "its counts are out of range";
    if (image.size < sizeOf(h))
        return kTruncated;
    if (image.size > sizeOf(h))
        return "its counts do not fit its size";
    if (evrelayd_stateChecksum(image.data + sizeof(h), image.size - sizeof(h)) != h.checksum)
        return "its checksum does not match";
    image.header = h;
    return nullptr;
}

evrelayd_stateRead evrelayd_readStateFile(const char *path, const evrelayd_stateBounds &bounds,
                                          evrelayd_stateImage &image)
{
    evrelayd_stateRead r{false, 0, nullptr};
    // Non-blocking: a FIFO put there would hold the open, and the read.
    const evrelayd_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        r.missing = errno == ENOENT;
        r.refused = errno == ELOOP ? kSymlink : errno == ENXIO ? kNotRegular : nullptr;
        r.error = r.missing || r.refused != nullptr ? 0 : errno;
        return r;
    }
    size_t size = 0;
    r.refused = refusedFile(fd.get(), bounds, size, r.error);
    if (r.refused != nullptr || r.error != 0)
        return r;
    if (!image.reserve(size)) {
        r.error = ENOMEM;
        return r;
    }
    r.error = readInto(fd.get(), image);
    if (r.error == 0)
        r.refused = evrelayd_parseStateImage(image, bounds);
    return r;
}
