/*
 * Answers two questions about the file system under a path, its kind and its free room, through
 * statfs. A path that does not exist yet is asked through the folders above it. On failure
 * host_fs_kind falls back to other, while host_free_bytes returns the errno value and leaves
 * *bytes unset.
 */
#include "platform/files/host_fs.h"

#include <cerrno>
#include <linux/magic.h>
#include <sys/statfs.h>

namespace {

constexpr long k_xfs_magic = 0x58465342;
constexpr long k_exfat_magic = 0x2011BAB0;

// statfs of path, or of the nearest folder above it that exists.
int statfs_nearest(std::string path, struct statfs* out) {
    for (;;) {
        if (::statfs(path.c_str(), out) == 0) return 0;
        const int e = errno;
        // Only a missing part sends the search upwards. "/" and "." have nothing above them, so
        // stopping there ends the loop.
        if ((e != ENOENT && e != ENOTDIR) || path == "/" || path == ".") return e;
        const size_t slash = path.find_last_of('/');
        // "a/b" becomes "a" and then ".", while "/x" becomes "/".
        path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
}

}  // namespace

HostFsKind host_fs_kind(const std::string& path) {
    struct statfs st {};
    if (statfs_nearest(path, &st) != 0) return HostFsKind::other;
    switch (static_cast<long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case k_xfs_magic:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return HostFsKind::ntfs_like;
    case MSDOS_SUPER_MAGIC:
    case k_exfat_magic:
        return HostFsKind::fat32;
    default:
        return HostFsKind::other;
    }
}

int host_free_bytes(const std::string& path, uint64_t* bytes) {
    struct statfs st {};
    if (const int e = statfs_nearest(path, &st)) return e;
    *bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    return 0;
}
