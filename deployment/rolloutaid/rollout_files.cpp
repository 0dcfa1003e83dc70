/*
 * Answers the pages' questions about files from what is on disk: stat() gives type, permissions
 * and identity, and the first four bytes tell an ELF file. A path that can't be examined gives
 * false, except where a name alone can decide, as in same_file() and is_module_file().
 */
#include "deployment/rolloutaid/rollout_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool ends_with_no_case(const std::string& text, const char* end) {
    // The length is compared first, so the subtraction below can't go under zero.
    const size_t n = strlen(end);
    return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, end, n) == 0;
}

bool has_elf_magic(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char magic[4] = {};
    const bool elf = read(fd, magic, sizeof magic) == 4 && memcmp(magic,
                                                                  "\x7f"
                                                                  "ELF",
                                                                  4) == 0;
    close(fd);
    return elf;
}

// The canonical form of a path whose last part may not exist yet: its folder made
// canonical, the name kept.
std::string canonical_path(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer)) return buffer;
    const size_t slash = path.find_last_of('/');
    // "/opt/a" gives "/opt", "/a" gives "/", and a bare "a" gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!realpath(folder.c_str(), buffer)) return path;
    std::string joined = buffer;
    // Only the root comes back with a trailing slash, and it must not get a second one.
    if (joined.back() != '/') joined += '/';
    return joined + name;
}

}  // namespace

bool regular_file_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // Reached when at least one path can't be examined, such as an output file not created yet.
    return canonical_path(a) == canonical_path(b);
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && has_elf_magic(path);
}

bool is_module_file(const std::string& path) {
    return ends_with_no_case(path, ".so") || ends_with_no_case(path, ".dll") || has_elf_magic(path);
}
