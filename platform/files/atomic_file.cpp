/*
 * Replaces, reads and locks files so that writers and readers in separate processes do not disturb
 * each other. A writer may first take a FolderLock and pass it to replace_file, which uses it only
 * to choose the temp file's name and does not lock by itself. The steps then run in a fixed order,
 * from mode and contents to sync, rename and a sync of the folder.
 */
#include "platform/files/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/file_io.h"

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

int FolderLock::lock(const std::string& folder) {
    // One object holds one lock: a repeated call returns 0 and keeps the folder locked first.
    if (fd_ >= 0) return 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int e = errno;
            ::close(fd);
            return e;
        }
    }
    fd_ = fd;
    return 0;
}

std::string parent_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int make_folders(const std::string& path, unsigned mode, std::vector<std::string>* made) {
    if (path.empty()) return ENOENT;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const std::string parent = parent_folder(path);
    // "/" and "." are their own parents; this test ends the recursion there.
    if (parent != path) {
        const int e = make_folders(parent, mode, made);
        if (e) return e;
    }
    // EEXIST means someone else created the path after the stat above; it is then not added to
    // made, which lists only this call's folders.
    if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST ? 0 : errno;
    if (made) made->push_back(path);
    return 0;
}

int replace_file(const std::string& path, std::string_view contents, unsigned mode, const FolderLock* held) {
    std::string temp;
    int fd;
    if (held) {
        temp = path + ".new";
        // O_TRUNC empties a temp file left by a crash, and O_NOFOLLOW refuses to write through a
        // symbolic link of that name.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    } else {
        // Hidden, so a folder someone is looking at (the desktop) never shows it.
        const size_t slash = path.rfind('/');
        temp = slash == std::string::npos ? "." + path : path.substr(0, slash + 1) + "." + path.substr(slash + 1);
        temp += ".XXXXXX";
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
    }
    if (fd < 0) return errno;
    int e = 0;
    // open's mode is reduced by the umask and mkostemp uses 0600, so the exact mode is set here,
    // before any contents are written.
    if (::fchmod(fd, mode) != 0) e = errno;
    if (!e && !write_all(fd, contents.data(), contents.size())) e = errno ? errno : EIO;
    if (!e && ::fsync(fd) != 0) e = errno;
    // A late write error can surface at close; it is kept only if no earlier error was recorded.
    if (::close(fd) != 0 && !e) e = errno;
    if (!e && ::rename(temp.c_str(), path.c_str()) != 0) e = errno;
    if (e) {
        ::unlink(temp.c_str());
        return e;
    }
    // The rename itself must reach the disk, or a crash could bring back the old name.
    const int dir = ::open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure here is not reported, since the new file is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

int read_small_file(const std::string& path, size_t max_size, std::string* contents) {
    contents->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    if (static_cast<unsigned long long>(st.st_size) > max_size) {
        ::close(fd);
        return EFBIG;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        contents->append(buffer, static_cast<size_t>(n));
        // The file may grow after the size check: with a limit of 100, one that had 100 bytes and
        // reaches 130 still ends in EFBIG. contents then keeps what was read so far.
        if (contents->size() > max_size) {
            ::close(fd);
            return EFBIG;
        }
    }
    ::close(fd);
    return 0;
}
