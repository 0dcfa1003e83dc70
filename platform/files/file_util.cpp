#include "platform/files/file_util.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/files/atomic_file.h"

int read_whole_file(const std::string& path, std::vector<uint8_t>* out, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return EFBIG;
    }
    out->assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    out->resize(done);
    return 0;
}

int write_file_atomically(const std::string& path, const void* data, size_t length, unsigned mode) {
    struct stat st {};
    const unsigned final_mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode;
    return replace_file(path, std::string_view(static_cast<const char*>(data), length), final_mode);
}

int remove_file(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

uint64_t file_write_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    constexpr uint64_t k_epoch_difference = 11644473600ull;  // seconds from 1601 to 1970
    return (static_cast<uint64_t>(st.st_mtim.tv_sec) + k_epoch_difference) * 10000000ull +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

bool host_has_named_streams(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    constexpr long k_msdos = 0x4d44;
    constexpr long k_exfat = 0x2011BAB0;
    return fs.f_type != k_msdos && fs.f_type != k_exfat;
}
