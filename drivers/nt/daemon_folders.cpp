#include "drivers/nt/daemon_folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

bool make_private_dir(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string drive_folders_root() {
    if (const char* v = std::getenv("VELLUMARK_DRIVES_ROOT"); v && *v == '/') return v;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h == '/') home = h;
    if (home.empty())
        if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    return home + "/Vellumark/Drives";
}
