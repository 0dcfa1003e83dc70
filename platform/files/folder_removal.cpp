/*
 * Empties folder trees through open descriptors: entries are looked at, opened and unlinked
 * relative to the folder already held, so a path changed meanwhile cannot lead the walk elsewhere.
 * C_WALK carries the rules and the report list through a depth-first recursion in which walk
 * handles a folder's entries and folder descends, then removes the subfolder on the way back.
 * Whole-tree removal first asks folder_removal_refusal, then notes the root's device and mount,
 * which subfolders must match. Listed removal follows given names instead of recursing, and the
 * volume search runs the same walk without deleting.
 */
#include "platform/files/folder_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/files/file_names.h"
#include "platform/processes/person.h"

namespace {

// Deeper trees than this are not the installation's own; what lies below is reported.
constexpr int k_deepest = 64;

// Empty means realpath failed, and errno still tells why; folder_removal_refusal relies on that.
std::string canonical(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out = real;
    ::free(real);
    return out;
}

// The home folders that must survive: every account's, the person's and this process's.
std::set<std::string> home_folders() {
    std::set<std::string> homes;
    auto add = [&](const std::string& home) {
        const std::string real = canonical(home);
        // Homes are compared in canonical form, so one reached through a link still matches. "/"
        // is left out because folder_removal_refusal rejects the root by itself.
        if (!real.empty() && real != "/") homes.insert(real);
    };
    ::setpwent();
    // getpwent reuses its storage, so each home is copied into a string before the next call.
    while (const passwd* entry = ::getpwent())
        if (entry->pw_dir && *entry->pw_dir == '/') add(entry->pw_dir);
    ::endpwent();
    add(working_home());
    if (const char* home = ::getenv("HOME"); home && *home == '/') add(home);
    return homes;
}

// Identifies a mounted file system. The device alone would miss a bind mount of the same file
// system, which only the mount number tells apart.
struct PLACE {
    dev_t device = 0;
    uint64_t mount = 0;
};

// An empty name with AT_EMPTY_PATH describes dir_fd itself. On failure errno is left for the
// caller. Only the type bits of *mode may be used, as only STATX_TYPE is requested.
bool place_of(int dir_fd, const char* name, int flags, PLACE* place, mode_t* mode) {
    struct statx st {};
    if (::statx(dir_fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &st) != 0)
        return false;
    place->device = makedev(st.stx_dev_major, st.stx_dev_minor);
    // A kernel that gives no mount number yields 0 on both sides of a comparison, and the device
    // decides alone.
    place->mount = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0;
    if (mode) *mode = st.stx_mode;
    return true;
}

bool same_place(const PLACE& a, const PLACE& b) { return a.device == b.device && a.mount == b.mount; }

// One pass over a tree, either deleting or only looking for a volume file. Two results travel
// upward: the return value tells whether something stayed against the rules, and *kept tells a
// parent that it cannot become empty. An entry can set one without the other.
class C_WALK {
public:
    C_WALK(const REMOVAL_RULES& rules, std::vector<REMOVAL_LEFT>* left, bool only_look)
        : rules_(rules), left_(left), only_look_(only_look) {}

    // Works through the open folder; true when nothing in it stays but what the rules keep
    // on purpose (*kept then tells whether anything was kept).
    bool walk(int dir_fd, const std::string& path, const PLACE& root, int depth, bool* kept) {
        std::vector<std::string> names;
        // All names are collected before the first deletion, because removing entries during
        // readdir could make it skip some.
        if (!read_names(dir_fd, path, &names)) return false;
        bool clean = true;
        for (const std::string& name : names) {
            // Set only in a looking pass; one volume file answers the question, so every level
            // returns at once.
            if (found_volume_) return true;
            const std::string child = path + "/" + name;
            // Marked as kept but not reported: the folders above stay without an rmdir that would
            // be bound to fail, and the result can still be true.
            if (rules_.keep_dot_names && name[0] == '.') {
                *kept = true;
                continue;
            }
            PLACE place;
            mode_t mode = 0;
            if (!place_of(dir_fd, name.c_str(), 0, &place, &mode)) {
                // An entry that vanished after the listing is already in the wanted state.
                if (errno != ENOENT) clean = report(child, errno);
                continue;
            }
            if (S_ISDIR(mode)) {
                // folder() stands first so that it runs even after an earlier failure; with the
                // operands swapped, && would skip every later subfolder.
                clean = folder(dir_fd, name, child, root, place, depth, kept) && clean;
                continue;
            }
            // A link named like a volume file is removed as any other link, since its target is
            // not touched.
            if (!S_ISLNK(mode) && is_volume_file_name(name)) {
                if (only_look_) {
                    found_volume_ = S_ISREG(mode);
                    continue;
                }
                if (!rules_.remove_volume_files) {
                    *kept = true;
                    clean = report(child, "a volume file; kept");
                    continue;
                }
            }
            if (only_look_) continue;
            // A link goes itself; what it points to is never reached.
            if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) clean = report(child, errno);
        }
        return clean;
    }

    bool found_volume() const { return found_volume_; }

    // Both forms return false, so one assignment to clean records the entry and the failure
    // together.
    bool report(const std::string& path, int error) { return report(path, std::strerror(error)); }
    bool report(const std::string& path, const std::string& reason) {
        if (left_) left_->push_back({path, reason});
        return false;
    }

private:
    bool read_names(int dir_fd, const std::string& path, std::vector<std::string>* names) {
        // closedir closes the descriptor it was given, so it gets a copy and dir_fd stays usable
        // for the unlinks. The copy shares its read position with dir_fd, hence the rewind.
        const int copy = ::dup(dir_fd);
        DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!dir) {
            const int error = errno;
            if (copy >= 0) ::close(copy);
            return report(path, error);
        }
        ::rewinddir(dir);
        // readdir returns null both at the end and on an error; only an errno cleared before each
        // call tells them apart.
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names->push_back(entry->d_name);
            errno = 0;
        }
        const int error = errno;
        ::closedir(dir);
        return error == 0 ? true : report(path, error);
    }

    bool folder(int dir_fd, const std::string& name, const std::string& path, const PLACE& root,
                const PLACE& place, int depth, bool* kept) {
        // A mount point cannot be removed, so the parent learns that something stays. A looking
        // pass takes it as nothing found.
        if (!same_place(place, root)) {
            *kept = true;
            return only_look_ || report(path, "another file system is mounted there; not entered");
        }
        // The root is walked at depth 0 and its subfolders at 1, so the 64th level is still walked
        // and a folder on the 65th is refused. Each level holds a descriptor open, which this also
        // bounds.
        if (depth >= k_deepest) return only_look_ || report(path, "folders nested too deep; not entered");
        const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return only_look_ || report(path, errno);
        // The folder opened must be the one looked at, not something swapped in since.
        PLACE opened;
        bool clean = true;
        bool kept_inside = false;
        if (!place_of(fd, "", AT_EMPTY_PATH, &opened, nullptr) || !same_place(opened, root)) {
            clean = only_look_ || report(path, "changed while it was removed; not entered");
            kept_inside = true;
        } else {
            clean = walk(fd, path, root, depth + 1, &kept_inside);
        }
        ::close(fd);
        if (only_look_) return true;
        // Something inside stays by the rules or was not entered, so rmdir is not tried and the
        // parent is told the same.
        if (kept_inside) {
            *kept = true;
            return clean;
        }
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            *kept = true;
            // When something inside was already reported, the failing rmdir only follows from it
            // and gets no second entry.
            return clean ? report(path, errno) : false;
        }
        return clean;
    }

    // Held by reference: the rules must outlive the walk.
    const REMOVAL_RULES& rules_;
    std::vector<REMOVAL_LEFT>* left_;
    bool only_look_;
    bool found_volume_ = false;
};

// Opens the folder itself without following a link in its last part; -1 with errno.
int open_folder(const std::string& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string folder_removal_refusal(const std::string& folder) {
    if (folder.empty() || folder[0] != '/') return "not an absolute path";
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::strerror(errno);
    // Checked before canonical(), which would resolve the link and hide it.
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    const std::string real = canonical(folder);
    if (real.empty()) return std::strerror(errno);
    if (real == "/") return "the root folder";
    // "/usr" has no slash after the first and is refused; "/opt/app" has one at index 4 and goes
    // on. The canonical form is tested, so "/opt/app/../../usr" is caught as "/usr".
    if (real.find('/', 1) == std::string::npos) return "a top-level folder";
    for (const std::string& home : home_folders()) {
        if (home == real) return "a home folder";
        // The slash test stops false matches: "/srv/data" holds "/srv/data/u1", but not
        // "/srv/database/u1", which has 'b' at index 9. The size test keeps that index inside the
        // string.
        if (home.size() > real.size() && home.compare(0, real.size(), real) == 0 && home[real.size()] == '/')
            return "holds the home folder " + home;
    }
    return {};
}

bool is_volume_file_name(const std::string& name) {
    static const char* const k_endings[] = {".vmkv", ".vmkv:Backup"};
    for (const char* ending : k_endings) {
        const size_t n = std::strlen(ending);
        // The name must be longer than the ending, so "A.VMKV" counts and a bare ".vmkv" does not.
        if (name.size() > n && ::strcasecmp(name.c_str() + name.size() - n, ending) == 0) return true;
    }
    return false;
}

bool remove_folder_contents(const std::string& folder, const REMOVAL_RULES& rules, std::vector<REMOVAL_LEFT>* left) {
    C_WALK walk(rules, left, false);
    if (const std::string refusal = folder_removal_refusal(folder); !refusal.empty())
        return walk.report(folder, refusal + "; nothing removed");
    // The refusal check looked at a path; O_NOFOLLOW in open_folder still stops a link put there
    // since.
    const int fd = open_folder(folder);
    if (fd < 0) return walk.report(folder, errno);
    PLACE root;
    bool clean = false, kept = false;
    if (!place_of(fd, "", AT_EMPTY_PATH, &root, nullptr))
        walk.report(folder, errno);
    else
        clean = walk.walk(fd, folder, root, 0, &kept);
    ::close(fd);
    // With anything kept, the folder stays without an entry of its own and the walk's result
    // stands.
    if (rules.remove_folder && !kept && ::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
        walk.report(folder, errno);
        clean = false;
    }
    return clean;
}

bool remove_listed_entries(const std::string& folder, const std::vector<std::string>& names, const REMOVAL_RULES& rules,
                           std::vector<REMOVAL_LEFT>* left) {
    C_WALK walk(rules, left, false);
    if (folder.empty() || folder[0] != '/') return walk.report(folder, "not an absolute path; nothing removed");
    const int root_fd = open_folder(folder);
    // In a missing folder every named entry is gone already, so the answer is true without a
    // report.
    if (root_fd < 0) return errno == ENOENT || walk.report(folder, errno);
    PLACE root;
    if (!place_of(root_fd, "", AT_EMPTY_PATH, &root, nullptr)) {
        const int error = errno;
        ::close(root_fd);
        return walk.report(folder, error);
    }
    bool clean = true;
    std::vector<std::string> parts;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (!split_inside_name(name, &parts)) {
            clean = walk.report(path, "names a place outside the folder; skipped");
            continue;
        }
        // Down to the entry's folder, each step checked to be a folder of the same file system.
        std::vector<int> fds{root_fd};
        bool reached = true;
        // For "share/icons/a.png" this opens share, then icons, and fds becomes root, share,
        // icons. The last part is left for the unlink below.
        for (size_t i = 0; i + 1 < parts.size() && reached; ++i) {
            const int fd = ::openat(fds.back(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            PLACE place;
            if (fd < 0) {
                // A missing folder on the way means the entry is gone too. clean only ever turns
                // false, so an earlier failure survives later names.
                if (errno != ENOENT) clean = walk.report(path, errno);
                reached = false;
            } else if (!place_of(fd, "", AT_EMPTY_PATH, &place, nullptr) || !same_place(place, root)) {
                ::close(fd);
                clean = walk.report(path, "another file system is mounted on its way; not entered");
                reached = false;
            } else {
                fds.push_back(fd);
            }
        }
        // If the way broke off, the cleanup after this block still closes the folders opened so
        // far and removes the empty ones. It goes from the deepest up, since a parent is empty
        // only after its child, and stops before index 0, because root_fd serves the next name.
        if (reached) {
            PLACE place;
            mode_t mode = 0;
            const std::string& last = parts.back();
            if (!place_of(fds.back(), last.c_str(), 0, &place, &mode)) {
                if (errno != ENOENT) clean = walk.report(path, errno);
            } else if (S_ISDIR(mode)) {
                // A folder goes only as an emptied step on the way to an entry, not by being
                // named.
                clean = walk.report(path, "a folder; kept");
            } else if (!S_ISLNK(mode) && is_volume_file_name(last) && !rules.remove_volume_files) {
                clean = walk.report(path, "a volume file; kept");
            } else if (::unlinkat(fds.back(), last.c_str(), 0) != 0 && errno != ENOENT) {
                clean = walk.report(path, errno);
            }
        }
        // The folders on the way go when nothing is left in them.
        for (size_t i = fds.size() - 1; i > 0; --i) {
            ::unlinkat(fds[i - 1], parts[i - 1].c_str(), AT_REMOVEDIR);
            ::close(fds[i]);
        }
    }
    ::close(root_fd);
    return clean;
}

bool folder_holds_volume_files(const std::string& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return false;
    PLACE root;
    REMOVAL_RULES rules;
    C_WALK walk(rules, nullptr, true);
    bool kept = false;
    // The walk's own result is not needed, and with no list nothing is reported. Default rules
    // make it skip dot names.
    if (place_of(fd, "", AT_EMPTY_PATH, &root, nullptr)) walk.walk(fd, folder, root, 0, &kept);
    ::close(fd);
    return walk.found_volume();
}
