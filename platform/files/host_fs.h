// What kind of file system holds a volume file, and how much room it has.
#pragma once

#include <cstdint>
#include <string>

enum class HostFsKind {
    ntfs_like,  // large files, named streams: ext4, xfs, btrfs, tmpfs
    fat32,      // files below 4 GB: vfat, exfat
    other,
};

// The kind of the file system holding path (or, for a path not made yet, its nearest
// existing folder); other when it cannot be told.
HostFsKind host_fs_kind(const std::string& path);

// Bytes free for the caller on the file system holding path (as above). 0 or an errno value.
int host_free_bytes(const std::string& path, uint64_t* bytes);
