/*
 * Works out two per-user folders from the environment, falling back to the user id for the runtime
 * folder and to the home folder for the drives, and makes and checks only the runtime folder.
 */
#include "platform/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

bool make_private_dir(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow a link, so a link standing in place of the folder fails the directory
    // test below.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::string runtime_dir() {
    std::string dir;
    if (const char* v = std::getenv("VELLUMARK_RUNTIME_DIR"); v && *v) {
        dir = v;
    } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        dir = std::string(x) + "/vellumark";
    } else {
        dir = "/tmp/vellumark-" + std::to_string(::getuid());
    }
    return make_private_dir(dir) ? dir : std::string();
}

std::string drives_root() {
    if (const char* v = std::getenv("VELLUMARK_DRIVES_ROOT"); v && *v) return v;
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir;
    }
    return h + "/Vellumark/Drives";
}
