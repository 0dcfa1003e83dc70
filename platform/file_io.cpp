/*
 * Moves whole buffers through descriptors despite short transfers, and replaces a file by way of a
 * temp file. The replacement relies on write_all, then sets the mode, syncs and renames, and the
 * first failure decides the errno returned.
 */
#include "platform/file_io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 also ends the loop, which otherwise might never finish.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool pread_all(int fd, uint64_t offset, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size) {
        const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

int replace_file(const std::string& path, const std::string& text, unsigned mode) {
    const size_t slash = path.rfind('/');
    // "/etc/a.conf" gives "/etc/.a.conf.XXXXXX". Staying in the same folder matters because rename
    // cannot cross file systems.
    std::string tmp = slash == std::string::npos ? "." + path : path.substr(0, slash + 1) + "." + path.substr(slash + 1);
    tmp += ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (!write_all(fd, text.data(), text.size())) err = errno ? errno : EIO;
    else if (fchmod(fd, static_cast<mode_t>(mode)) != 0 || fsync(fd) != 0) err = errno;
    close(fd);
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) unlink(tmp.c_str());
    return err;
}
