/*
 * Answers questions about paths, disk space and mounts, and renames files without replacing
 * others. The free-space and slow-write checks make a path absolute with full_path and climb from
 * a missing name to its nearest existing folder, so a file about to be created can be asked about.
 * File system types and mount options come from mount_of, which reads /proc/self/mountinfo afresh
 * on each call and serves both the type name and the compression check. No state is kept here
 * between calls.
 */
#include "platform/files/os_files.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "platform/settings/platform_profile.h"
#include "platform/processes/process_heap.h"

namespace {

// The match is case-sensitive and must cover the whole name. A star tries every tail of the name,
// the empty one included: for "a*c" and "abc" it tries "bc", which fails, and then "c", which
// fits. A dot is an ordinary character, so "*.*" needs a dot in the name.
bool wildcard_match(const char* pattern, const char* name) {
    if (!*pattern) return !*name;
    if (*pattern == '*') {
        for (const char* n = name;; ++n) {
            if (wildcard_match(pattern + 1, n)) return true;
            if (!*n) return false;
        }
    }
    if (!*name) return false;
    if (*pattern == '?' || *pattern == *name) return wildcard_match(pattern + 1, name + 1);
    return false;
}

// Lexically absolute: ".", ".." and repeated slashes resolved, links left alone.
std::string full_path(const std::string& path) {
    // base stays empty for an absolute path; a relative one is put behind the working folder. An
    // empty result means that folder could not be read.
    std::string base;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return {};
        base = cwd;
    }
    std::vector<std::string> parts;
    std::stringstream all(base + "/" + path);
    std::string part;
    while (std::getline(all, part, '/')) {
        if (part.empty() || part == ".") continue;
        // ".." at the root has nothing to remove and is dropped, so "/a/../../b" gives "/b".
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

bool free_space_of(const char* path, struct statvfs* out) {
    std::string at = full_path(path && *path ? path : ".");
    while (true) {
        if (statvfs(at.c_str(), out) == 0) return true;
        // Only a missing part is worth climbing over; another error, such as a refused search
        // permission, would hide the real answer behind that of a higher folder.
        if (errno != ENOENT && errno != ENOTDIR) return false;
        if (at == "/") return false;
        const size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

// mountinfo writes spaces, tabs, newlines and backslashes in paths as a backslash and three octal
// digits, since fields are split at spaces. "/mnt/my\040disk" becomes "/mnt/my disk": 040 octal is
// 32, a space.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isdigit(static_cast<unsigned char>(field[i + 1]))) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace


namespace {

// The mount that holds path: its file system type and its options (the mount's own and
// the file system's, comma-separated). False when there is none to be found.
bool mount_of(const std::string& path, std::string* type, std::string* options) {
    // Mount points are listed without links, so the path has to be resolved before the two can be
    // compared. This fails for a path that does not exist, which is why callers with a new file
    // look for an existing folder first.
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return false;
    const std::string target = real;
    free(real);
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    size_t best_len = 0;
    bool found = false;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount_point, mount_options;
        if (!(fields >> id >> parent >> dev >> root >> mount_point >> mount_options)) continue;
        // A varying number of optional fields stands before the lone dash, so the part behind it
        // is found by searching and not by counting fields.
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fs_type, source, super_options;
        if (!(tail >> fs_type)) continue;
        tail >> source >> super_options;
        mount_point = unescape_mount_field(mount_point);
        // A bare prefix is not enough: with a mount at /mnt/a, the target /mnt/ab shares the
        // prefix, but its next character is 'b' and not '/', so it is not inside.
        const bool inside = mount_point == "/" || target == mount_point ||
                            (target.compare(0, mount_point.size(), mount_point) == 0 &&
                             target[mount_point.size()] == '/');
        // Later lines mount over earlier ones at the same place.
        if (inside && mount_point.size() >= best_len) {
            // The longest mount point wins, being the innermost one around the target.
            best_len = mount_point.size();
            *type = fs_type;
            *options = mount_options + "," + super_options;
            found = true;
        }
    }
    return found;
}

// A host file system that compresses what is written to it: btrfs (or another) mounted
// with compress= or compress-force=.
bool host_compresses(const std::string& path) {
    std::string type, options;
    if (path.empty() || !mount_of(path, &type, &options)) return false;
    std::istringstream list(options);
    std::string option;
    // The first compression option found decides. "compress=zstd:3" gives true and "compress=no"
    // gives false; a bare "compress" counts as on.
    while (std::getline(list, option, ','))
        if (option.rfind("compress=", 0) == 0 || option.rfind("compress-force=", 0) == 0 || option == "compress" ||
            option == "compress-force")
            return option.find("=no") == std::string::npos;
    return false;
}

}  // namespace

bool host_file_system_name(const std::string& path, std::string* name) {
    std::string best_type, options;
    const bool found = mount_of(path, &best_type, &options);
    if (!found) return false;
    static const struct {
        const char* linux_type;
        const char* kind;
    } k_kinds[] = {{"vfat", "FAT32"}, {"msdos", "FAT32"}, {"exfat", "FAT32"}, {"fuse.vmkfat", "FAT32"},
                   {"fuse.exfat", "FAT32"}, {"ntfs", "NTFS"}, {"ntfs3", "NTFS"}, {"fuse.ntfs-3g", "NTFS"}};
    for (const auto& k : k_kinds)
        if (best_type == k.linux_type) {
            *name = k.kind;
            return true;
        }
    // A type missing from the table keeps its own name, so ext4 is reported as "EXT4".
    for (char& c : best_type) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    *name = best_type;
    return true;
}

int os_file_exists(const char* path) {
    if (!path || !*path) return false;
    const std::string p = path;
    const size_t slash = p.rfind('/');
    // Only the last part may hold wildcards: "/a/b*.txt" searches the folder "/a" with the pattern
    // "b*.txt". A star in an earlier part is taken literally.
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (last.find_first_of("*?") == std::string::npos) {
        struct stat st;
        return stat(path, &st) == 0;
    }
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (wildcard_match(last.c_str(), e->d_name)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

uint64_t os_get_free_space_kb(const char* path) {
    struct statvfs st;
    if (!free_space_of(path, &st)) return 0;
    // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize. 1000
    // blocks of 4096 bytes give 4000 KB.
    return (static_cast<uint64_t>(st.f_bavail) * st.f_frsize) >> 10;
}

int os_is_dblspace_host(char drive_letter) { return host_compresses(drive_folder(drive_letter)); }

int os_is_dblspace_host_path(const char* path) {
    if (!path || !*path) return false;
    // A new volume file's own folder is what it will live on.
    std::string existing = std::strchr(path, '/') ? path : std::string(".");
    struct stat st {};
    while (::stat(existing.c_str(), &st) != 0 && existing.find('/') != std::string::npos)
        existing = existing.substr(0, std::max<size_t>(existing.rfind('/'), 1));
    return host_compresses(existing);
}

namespace {

// folder is empty when there is none to ask.
int slow_write_host(const std::string& folder) {
    // The file system matters on the NT profile alone. The 9x profile answers false before any
    // lookup, and any other platform id answers true.
    const PLATFORM_PROFILE& p = platform_profile();
    if (p.platform_id == k_platform_9x) return false;
    if (p.platform_id != k_platform_nt) return true;
    std::string kind;
    if (folder.empty() || !host_file_system_name(folder, &kind)) return true;
    return kind == "FAT32";
}

// Returns an empty string when no folder can be found or an error other than a missing part
// occurs; slow_write_host takes that as a kind that cannot be told.
std::string nearest_existing(const char* path) {
    if (!path || !*path) return {};
    std::string at = full_path(path);
    struct stat st;
    while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || at == "/") return {};
        const size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return at;
}

}  // namespace

int os_is_host_slow_write(char drive_letter) { return slow_write_host(drive_folder(drive_letter)); }

int os_is_host_slow_write_path(const char* path) { return slow_write_host(nearest_existing(path)); }

void os_make_fully_pathed(char** text) {
    if (!text || !*text) return;
    const std::string full = full_path(*text);
    if (full.empty()) return;
    // The new text is made before the old one is freed, as *text stays in use until the swap.
    char* copy = heap_text(full);
    heap_free(*text);
    *text = copy;
}

std::string os_fully_pathed(const std::string& text) {
    const std::string full = full_path(text.c_str());
    return full.empty() ? text : full;
}

int has_room_for_file(uint64_t size, const char* path) {
    struct statvfs st;
    if (!free_space_of(path, &st)) return true;
    // The 10000 spare sectors are about 5 MB. A file of 1 GiB is 2097152 sectors, so more than
    // 2107152 must be free.
    const uint64_t free_sectors = static_cast<uint64_t>(st.f_bavail) * st.f_frsize / 512;
    return free_sectors > size / 512 + 10000;
}

int rename_file(void* /*owner_window*/, const char* from, const char* to) {
    if (!from || !to || !*from || !*to) return EINVAL;
    // strlen counts bytes, so names with multi-byte characters reach the limit with fewer
    // characters.
    if (strlen(from) > 259 || strlen(to) > 259) return ENAMETOOLONG;
    // The kernel checks for an existing name and renames in one step. A separate check beforehand
    // would leave a gap in which another process could create the name.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name, too.
    if (link(from, to) != 0) return errno;
    // After link() both names lead to the same file. If the old name cannot be removed, the new
    // one is taken back so that a failed rename leaves the file under its old name; errno is saved
    // first because the second unlink may change it.
    if (unlink(from) != 0) {
        const int err = errno;
        unlink(to);
        return err;
    }
    return 0;
}
