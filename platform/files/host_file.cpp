/*
 * Owns the descriptor of one regular file and does positioned transfers, sizing and locking on it.
 * Both ways of opening pass through open_flags, which drops the file held before, checks the new
 * one, takes the lock if asked and stores the descriptor only once all that succeeded. Transfers
 * carry their own offset, so no file position is shared between calls. On an unbuffered file, a
 * transfer that does not fit the alignment turns O_DIRECT off for its own duration. Failures are
 * errno values, or HOST_SHARING_VIOLATION for a lock held elsewhere.
 */
#include "platform/files/host_file.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

HostFile::~HostFile() { close(); }

namespace {
// Unbuffered transfers must cover whole pages at page-aligned file offsets and addresses
// (4096 covers both 512-byte and 4 KB logical blocks).
constexpr uint64_t k_direct_alignment = 4096;
}  // namespace

// The source is left with -1, so its destructor does not close the descriptor that moved here.
HostFile::HostFile(HostFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      writable_(std::exchange(other.writable_, false)),
      direct_(std::exchange(other.direct_, false)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
    // Moving onto itself would otherwise close the descriptor and then keep -1.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        writable_ = std::exchange(other.writable_, false);
        direct_ = std::exchange(other.direct_, false);
    }
    return *this;
}

HOST_ERROR_KIND host_error_kind(int error) {
    switch (error) {
        case 0: return HOST_ERROR_KIND::none;
        case ENOENT:
        // A path part that is not a folder means the name cannot exist, so ENOTDIR counts as not
        // found.
        case ENOTDIR: return HOST_ERROR_KIND::not_found;
        case EACCES:
        case EPERM:
        case EROFS:
        case ETXTBSY: return HOST_ERROR_KIND::access_denied;
        case HOST_SHARING_VIOLATION: return HOST_ERROR_KIND::sharing_violation;
        default: return HOST_ERROR_KIND::other;
    }
}

// After a failure the object is closed, even if it held another file before: open_flags closes
// first.
int HostFile::open_existing(const std::string& path, bool writable, unsigned flags) {
    const int e = open_flags(path, writable ? O_RDWR : O_RDONLY, flags);
    if (e == 0) writable_ = writable;
    return e;
}

int HostFile::create_new(const std::string& path, unsigned flags) {
    // O_EXCL makes the check and the creation one step; an existing name, even a dangling link,
    // gives EEXIST.
    const int e = open_flags(path, O_RDWR | O_CREAT | O_EXCL, flags);
    if (e == 0) writable_ = true;
    return e;
}

HOST_HELD_BY host_file_held_by(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return HOST_HELD_BY::unknown;
    struct flock lock {};
    // A write lock conflicts with readers and writers alike, so asking for one reveals either.
    // F_OFD_GETLK takes no lock; it overwrites the request with a conflicting one, or sets
    // F_UNLCK. Locks of this very process show too, as the probe is a separate open file.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const int rc = ::fcntl(fd, F_OFD_GETLK, &lock);
    ::close(fd);
    if (rc != 0) return HOST_HELD_BY::unknown;
    if (lock.l_type == F_UNLCK) return HOST_HELD_BY::none;
    return lock.l_type == F_RDLCK ? HOST_HELD_BY::readers : HOST_HELD_BY::writer;
}

int HostFile::open_flags(const std::string& path, int mode, unsigned flags) {
    close();
    const bool unbuffered = (flags & UNBUFFERED) != 0;
    // O_NONBLOCK keeps a FIFO or device from blocking the open; anything but a regular
    // file is refused below.
    const int base = mode | O_CLOEXEC | O_NONBLOCK | ((flags & WRITE_THROUGH) ? O_DSYNC : 0);
    int fd = ::open(path.c_str(), base | (unbuffered ? O_DIRECT : 0), 0600);
    // Settled before the fallback: when the unbuffered open was refused, fd is still negative here
    // and direct stays false for the buffered one.
    bool direct = unbuffered && fd >= 0;
    // Some host file systems (tmpfs among them) refuse unbuffered opens: use the cache.
    if (fd < 0 && unbuffered && errno == EINVAL) fd = ::open(path.c_str(), base, 0600);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // If fstat itself failed, st is still zeroed and the result is EINVAL.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return error;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Readers share the lock and a writer excludes everyone, but only among those who also ask for
    // it. The lock belongs to the open file and not to the process, so two HostFile objects in one
    // program conflict as well. Zero start and length cover the whole file, later growth included.
    if (flags & SHARE_READ) {
        struct flock lock {};
        lock.l_type = (mode & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            const int error = errno;
            ::close(fd);
            return (error == EAGAIN || error == EACCES) ? HOST_SHARING_VIOLATION : error;
        }
    }
    fd_ = fd;
    direct_ = direct;
    return 0;
}

bool HostFile::keep_uncompressed() {
    if (fd_ < 0) return false;
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    // The two flags contradict each other, so one is cleared as the other is set. The second ioctl
    // is skipped when nothing would change.
    const int wanted = (flags & ~FS_COMPR_FL) | FS_NOCOMP_FL;
    return wanted == flags || ::ioctl(fd_, FS_IOC_SETFLAGS, &wanted) == 0;
}

void HostFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    writable_ = false;
    direct_ = false;
}

bool HostFile::direct_aligned(uint64_t offset, const void* buffer, size_t length) const {
    const uint64_t mask = k_direct_alignment - 1;
    // OR gathers the low bits of all three values: offset 8192, length 4096 and a page-aligned
    // address leave none, while length 512 leaves bit 9 and fails.
    return ((offset | length | reinterpret_cast<uintptr_t>(buffer)) & mask) == 0;
}

int HostFile::set_unbuffered(bool on) {
    if (fd_ < 0) return EBADF;
    if (on) {
        // A file system that refuses is no error: direct_ stays false, transfers use the cache and
        // the caller gets 0.
        direct_ = set_direct(true) == 0;
        return 0;
    }
    direct_ = false;
    return set_direct(false);
}

int HostFile::set_direct(bool on) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_DIRECT changes.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return errno;
    return ::fcntl(fd_, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0 ? 0 : errno;
}

// The O_DIRECT switch acts on the open file, not on this call, so transfers on an unbuffered file
// must not run at the same time when one of them may be unaligned.
int HostFile::read_at(uint64_t offset, void* buffer, size_t length, size_t* done) {
    if (direct_ && !direct_aligned(offset, buffer, length)) {
        // An odd transfer on an unbuffered file goes through the cache, just this once.
        *done = 0;
        if (const int e = set_direct(false)) return e;
        const int e = read_at_cached(offset, buffer, length, done);
        set_direct(true);
        return e;
    }
    return read_at_cached(offset, buffer, length, done);
}

int HostFile::read_at_cached(uint64_t offset, void* buffer, size_t length, size_t* done) {
    size_t total = 0;
    while (total < length) {
        const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + total, length - total,
                                  static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            *done = total;
            return errno;
        }
        // End of file is no error: 4096 bytes asked at offset 3000 of a 5000-byte buffered file
        // give 0 with *done 2000. Callers must compare *done with length.
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    *done = total;
    return 0;
}

int HostFile::write_at(uint64_t offset, const void* buffer, size_t length) {
    if (direct_ && !direct_aligned(offset, buffer, length)) {
        if (const int e = set_direct(false)) return e;
        const int e = write_at_cached(offset, buffer, length);
        set_direct(true);
        return e;
    }
    return write_at_cached(offset, buffer, length);
}

int HostFile::write_at_cached(uint64_t offset, const void* buffer, size_t length) {
    size_t total = 0;
    while (total < length) {
        const ssize_t n = ::pwrite(fd_, static_cast<const char*>(buffer) + total, length - total,
                                   static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Part of the data may already be written, and the caller is not told how much.
            return errno;
        }
        // No progress on a non-empty request would repeat forever, so it becomes an error.
        if (n == 0) return EIO;
        total += static_cast<size_t>(n);
    }
    return 0;
}

// Flushes the contents and the size needed to read them back, but not mere timestamps.
int HostFile::sync_data() { return ::fdatasync(fd_) == 0 ? 0 : errno; }

int HostFile::size(uint64_t* out) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    *out = static_cast<uint64_t>(st.st_size);
    return 0;
}

int HostFile::set_size(uint64_t size) {
    // Works both ways: a smaller size cuts data off, a larger one adds bytes that read as zero.
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int HostFile::allocate(uint64_t offset, uint64_t length) {
    // fallocate rejects a zero length with EINVAL, so an empty request is answered here.
    if (length == 0) return 0;
    if (::fallocate(fd_, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return 0;
    if (errno != EOPNOTSUPP) return errno;
    // Without reservation the file is only lengthened (FAT hosts write the zeros).
    uint64_t current = 0;
    if (const int e = size(&current)) return e;
    // A range inside the file must not reach set_size, which would cut it: with 10000 bytes,
    // offset 4096 and length 4096 end at 8192 and nothing is done.
    return current >= offset + length ? 0 : set_size(offset + length);
}
