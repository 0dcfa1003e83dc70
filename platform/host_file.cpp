#include "platform/host_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

HostFile::~HostFile() { close(); }

HostFile::HostFile(HostFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), writable_(std::exchange(other.writable_, false)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        writable_ = std::exchange(other.writable_, false);
    }
    return *this;
}

int HostFile::open_existing(const std::string& path, bool writable) {
    close();
    const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return errno;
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
        const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + total, length - total,
                                  static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            *done = total;
            return errno;
        }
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
