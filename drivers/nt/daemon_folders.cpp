/*
 * Makes the daemon's private folders and passes on the drives root.
 */
#include "drivers/nt/daemon_folders.h"

#include "platform/files/file_names.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

bool make_private_dir(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow links, so a symbolic link at path fails the S_ISDIR test below.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string drive_folders_root() { return drives_root(); }
