#include "platform/processes/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string chosen_path() {
    std::string path;
    if (const char* own = getenv("VELLUMARK_RUNTIME_DIR"); own && *own) {
        path = own;
    } else if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        path = std::string(xdg) + "/vellumark";
    } else {
        path = "/tmp/vellumark-" + std::to_string(geteuid());
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// What is wrong with a folder found in place of the runtime folder: 0 when it can be used.
int refusal(const std::string& path, struct stat* st) {
    if (lstat(path.c_str(), st) != 0) return errno;
    if (S_ISLNK(st->st_mode)) return ELOOP;
    if (!S_ISDIR(st->st_mode)) return ENOTDIR;
    // A folder prepared by someone else (as in /tmp) could be watched or replaced by them.
    if (st->st_uid != geteuid() || (st->st_mode & 077) != 0) return EPERM;
    return 0;
}

int make_private_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st;
    const int rc = refusal(path, &st);
    // A link is refused as a folder that is not one, as callers have always been told.
    return rc == ELOOP ? ENOTDIR : rc;
}

}  // namespace

int runtime_dir(std::string* out) {
    const std::string path = chosen_path();
    const int rc = make_private_dir(path);
    if (rc) return rc;
    *out = path;
    return 0;
}

std::string runtime_dir_refusal() {
    const std::string path = chosen_path();
    struct stat st;
    const int rc = refusal(path, &st);
    const std::string elsewhere =
        "; or set XDG_RUNTIME_DIR (or VELLUMARK_RUNTIME_DIR) to a private folder of your own";
    switch (rc) {
    case 0:
    case ENOENT:
        return {};
    case ELOOP:
        return "the runtime folder " + path + " is a link, which could lead anywhere; remove the link and try again" +
               elsewhere;
    case ENOTDIR:
        return "the runtime folder " + path + " is not a folder; remove it and try again" + elsewhere;
    case EPERM:
        if (st.st_uid != geteuid())
            return "the runtime folder " + path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                   "); have it removed (by its owner or root) and try again" + elsewhere;
        return "the runtime folder " + path + " is open to other users; make it private (chmod 700 " + path +
               ") and try again" + elsewhere;
    default:
        return "the runtime folder " + path + " cannot be used; check it and try again" + elsewhere;
    }
}
