/*
 * Keeps one descriptor per object, with -1 standing for closed. An open stores its descriptor only
 * after the type check and the optional lock have passed, so a failed one leaves the object
 * closed. Transfers name their offset in each call and neither use nor move the file position.
 */
#include "platform/host_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

HostFile::~HostFile() { close(); }

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
HostFile::HostFile(HostFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), writable_(std::exchange(other.writable_, false)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
    // Without this test a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        writable_ = std::exchange(other.writable_, false);
    }
    return *this;
}

HOST_ERROR_KIND host_error_kind(int error) {
    switch (error) {
        case 0: return HOST_ERROR_KIND::none;
        case ENOENT:
        case ENOTDIR: return HOST_ERROR_KIND::not_found;
        case EACCES:
        case EPERM:
        case EROFS:
        case ETXTBSY: return HOST_ERROR_KIND::access_denied;
        // This value is -1 and errno values are positive, so the two cannot collide in the switch.
        case HOST_SHARING_VIOLATION: return HOST_ERROR_KIND::sharing_violation;
        default: return HOST_ERROR_KIND::other;
    }
}

int HostFile::open_existing(const std::string& path, bool writable, bool share_read) {
    // The file held so far is given up first, even if the new open then fails.
    close();
    // O_NONBLOCK keeps a FIFO or device from blocking the open; anything but a regular
    // file is refused below.
    const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return error;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (share_read) {
        struct flock lock {};
        lock.l_type = writable ? F_WRLCK : F_RDLCK;
        // Start and length stay 0, which locks the whole file, including bytes appended later.
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            const int error = errno;
            ::close(fd);
            return (error == EAGAIN || error == EACCES) ? HOST_SHARING_VIOLATION : error;
        }
    }
    fd_ = fd;
    writable_ = writable;
    return 0;
}

void HostFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    writable_ = false;
}

int HostFile::read_at(uint64_t offset, void* buffer, size_t length, size_t* done) {
    size_t total = 0;
    while (total < length) {
        // After a partial read the rest is asked for: if 6 of 10 bytes came, the next call wants 4
        // at offset + 6.
        const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + total, length - total,
                                  static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            *done = total;
            return errno;
        }
        // The end of the file is no error; callers see it as a count below length.
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    *done = total;
    return 0;
}

int HostFile::write_at(uint64_t offset, const void* buffer, size_t length) {
    size_t total = 0;
    while (total < length) {
        const ssize_t n = ::pwrite(fd_, static_cast<const char*>(buffer) + total, length - total,
                                   static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that makes no progress would otherwise repeat forever, as total would not grow.
        if (n == 0) return EIO;
        total += static_cast<size_t>(n);
    }
    return 0;
}

int HostFile::sync_data() { return ::fdatasync(fd_) == 0 ? 0 : errno; }

int HostFile::size(uint64_t* out) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    *out = static_cast<uint64_t>(st.st_size);
    return 0;
}
