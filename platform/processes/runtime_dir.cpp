#include "platform/processes/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int make_private_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // A folder prepared by someone else (as in /tmp) could be watched or replaced by them.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EPERM;
    return 0;
}

}  // namespace

int runtime_dir(std::string* out) {
    std::string path;
    if (const char* own = getenv("VELLUMARK_RUNTIME_DIR"); own && *own) {
        path = own;
    } else if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        path = std::string(xdg) + "/vellumark";
    } else {
        path = "/tmp/vellumark-" + std::to_string(geteuid());
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int rc = make_private_dir(path);
    if (rc) return rc;
    *out = path;
    return 0;
}
