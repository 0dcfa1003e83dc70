/*
 * Reads, replaces, removes and examines whole files through free functions that keep no state
 * between calls. The two readers share one course: open without blocking, judge the open
 * descriptor, refuse what exceeds the limit, then pread until the size seen by fstat is filled or
 * the file ends. The stricter reader also classifies owner and permission bits with state_of,
 * which serves both a file it opened and a name it could only look at.
 */
#include "platform/files/file_util.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/files/atomic_file.h"

int read_whole_file(const std::string& path, std::vector<uint8_t>* out, size_t limit) {
    // Without O_NONBLOCK, opening a pipe would wait here for a writer, before the type check can
    // refuse it. Links are followed, unlike in read_own_file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    // A folder can be opened read-only, so it gets this far and is refused with EINVAL.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    // The limit itself is allowed: with the default, 67108864 bytes pass and one more gives EFBIG.
    // On the errors up to here *out keeps its old contents.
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
    // A file that shrank after fstat yields fewer bytes than planned; the cut keeps the zero
    // filler from passing as content.
    out->resize(done);
    return 0;
}

namespace {

// Type is judged before owner and owner before mode, so another user's pipe is special and another
// user's group-writable file is foreign. For an accepted owner, mode 0644 gives own, while 0664
// has the group write bit and gives open_to_others.
OWN_FILE state_of(const struct stat& st, uid_t reference_owner) {
    if (S_ISLNK(st.st_mode)) return OWN_FILE::link;
    if (S_ISDIR(st.st_mode)) return OWN_FILE::folder;
    if (!S_ISREG(st.st_mode)) return OWN_FILE::special;
    if (st.st_uid != ::geteuid() && st.st_uid != 0 && st.st_uid != reference_owner) return OWN_FILE::foreign;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return OWN_FILE::open_to_others;
    return OWN_FILE::own;
}

}  // namespace

int read_own_file(const std::string& path, const std::string& reference, std::vector<uint8_t>* out, size_t limit,
                  OWN_FILE* state) {
    out->clear();
    *state = OWN_FILE::unreadable;
    struct stat ref {};
    // When the reference cannot be looked at, the caller stands in for its owner, which adds
    // nobody to the accepted owners.
    const uid_t reference_owner = ::stat(reference.c_str(), &ref) == 0 ? ref.st_uid : ::geteuid();
    // No link is followed, and a pipe opens at once without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) {
            *state = OWN_FILE::missing;
            return 0;
        }
        // A link (ELOOP), or something that cannot be opened: say what it is when the
        // name at least can be looked at.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return e;
        *state = state_of(st, reference_owner);
        // By its looks the file would have been readable, yet open failed: root's 0600 file seen
        // by an ordinary user ends here with EACCES.
        if (*state == OWN_FILE::own || *state == OWN_FILE::open_to_others) {
            *state = OWN_FILE::unreadable;
            return e;
        }
        return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    *state = state_of(st, reference_owner);
    // A refused file is no error: the result is 0 and only *state tells that *out is empty on
    // purpose.
    if (*state != OWN_FILE::own) {
        ::close(fd);
        return 0;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        *state = OWN_FILE::unreadable;
        return EFBIG;
    }
    out->assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    int error = 0;
    while (done < out->size()) {
        const ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    out->resize(done);
    // The state was already own before reading began, so a failed read has to take it back.
    if (error != 0) *state = OWN_FILE::unreadable;
    return error;
}

const char* own_file_words(OWN_FILE state) {
    switch (state) {
        case OWN_FILE::missing: return "missing";
        case OWN_FILE::own: return "a private file of yours";
        case OWN_FILE::link: return "a symbolic link";
        case OWN_FILE::special: return "a pipe, socket or device";
        case OWN_FILE::folder: return "a folder";
        case OWN_FILE::foreign: return "another user's file";
        case OWN_FILE::open_to_others: return "a file others may write";
        case OWN_FILE::unreadable: return "a file that cannot be read";
    }
    return "";
}

bool can_replace_in_folder(const std::string& path) {
    const std::string folder = parent_folder(path);
    struct stat dir {};
    // Replacing a file changes its folder, so the folder's permissions count and not the file's.
    // AT_EACCESS checks the effective ids, the same identity geteuid gives below.
    if (::stat(folder.c_str(), &dir) != 0 || ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;
    // A file is never renamed over a folder.
    if (S_ISDIR(st.st_mode)) return false;
    const uid_t me = ::geteuid();
    // In a sticky folder of root's, such as /tmp, user 1000 may replace a file of user 1000 but
    // not one of user 1001.
    return (dir.st_mode & S_ISVTX) == 0 || me == 0 || dir.st_uid == me || st.st_uid == me;
}

int write_file_atomically(const std::string& path, const void* data, size_t length, unsigned mode) {
    return replace_file(path, std::string_view(static_cast<const char*>(data), length), mode);
}

int remove_file(const std::string& path) {
    // unlink takes a link itself, not its target.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

uint64_t file_write_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    constexpr uint64_t k_epoch_difference = 11644473600ull;  // seconds from 1601 to 1970
    // 1970-01-01 plus 250 ns gives 116444736000000002: the part below 100 ns is dropped.
    return (static_cast<uint64_t>(st.st_mtim.tv_sec) + k_epoch_difference) * 10000000ull +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

bool host_has_named_streams(const std::string& path) {
    struct statfs fs {};
    // The path must exist, since a failed query also answers false.
    if (::statfs(path.c_str(), &fs) != 0) return false;
    constexpr long k_msdos = 0x4d44;
    constexpr long k_exfat = 0x2011BAB0;
    return fs.f_type != k_msdos && fs.f_type != k_exfat;
}
