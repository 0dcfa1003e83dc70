// Drive letters on Linux: letter L is the folder <DrivesRoot>/L, where the file system
// of a unit's disk file is mounted by its FUSE driver (fusefat for FAT, ntfs-3g for NTFS)
// running as a child of the daemon.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <sys/types.h>

#include "engine/common/result_codes.h"

enum class DISK_FS { NONE, FAT, NTFS };

// The file system a disk's first sector announces.
DISK_FS detect_disk_fs(const unsigned char* sector0);

class C_DRIVE_FOLDERS {
public:
    explicit C_DRIVE_FOLDERS(std::string drives_root) : root_(std::move(drives_root)) {}
    ~C_DRIVE_FOLDERS();

    const std::string& root() const { return root_; }
    std::string folder(char letter) const { return root_ + "/" + letter; }

    // Mounts the disk file at the drive folder and waits until the folder answers.
    // False when the file system driver could not start or the folder never answered.
    bool link(char letter, const std::string& disk_file, DISK_FS fs, bool read_only);
    // Unmounts the drive folder after flushing it. A busy folder is 134 unless forced,
    // when it is detached. 0 when nothing was mounted there.
    VOLUME_ERROR unlink(char letter, bool force);

    // Detaches every mount at or below the drives root and the given disk folder that a
    // daemon left behind; their endpoints are gone, so nothing could be flushed anyway.
    static void clean_stale_mounts(const std::string& drives_root, const std::string& disk_folder);

private:
    std::string root_;
    std::mutex lock_;
    std::map<char, pid_t> helpers_;  // file-system driver of each linked letter
};

// Mount points at or below a folder, deepest first, from /proc/self/mountinfo.
std::vector<std::string> mounts_below(const std::string& folder);
// Whether a folder is itself a mount point that answers.
bool is_live_mount(const std::string& folder);
