/*
 * Looks up the owner of the reference file, opens the wanted file, judges its type, mode and
 * owner, and only then reads. The output is left empty on every failure, while a file shorter than
 * the limit is a success with fewer bytes.
 */
#include "platform/files/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int read_trusted_file_start(const std::string& path, const std::string& reference, size_t limit,
                            std::vector<uint8_t>* out) {
    out->clear();
    struct stat owner_of {};
    if (::stat(reference.c_str(), &owner_of) != 0) return errno;
    // With O_NONBLOCK a pipe without a writer opens at once and is then refused as not regular,
    // instead of hanging the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
               (st.st_uid != 0 && st.st_uid != owner_of.st_uid)) {
        error = EPERM;
    } else {
        out->resize(limit);
        size_t total = 0;
        while (total < limit) {
            const ssize_t done = ::read(fd, out->data() + total, limit - total);
            if (done < 0 && errno == EINTR) continue;
            if (done < 0) error = errno;
            if (done <= 0) break;
            total += static_cast<size_t>(done);
        }
        out->resize(error == 0 ? total : 0);
    }
    ::close(fd);
    return error;
}
