// The mount table of this process (/proc/self/mountinfo) and what sysfs says about the
// block device behind a mount. VELLUMARK_SYSFS_ROOT moves /sys for tests.
#pragma once

#include <string>
#include <vector>

struct S_MOUNT {
    int id = -1;  // the mount's id, as fdinfo's mnt_id names it
    unsigned major = 0;
    unsigned minor = 0;
    std::string mount_point;
    std::string raw_mount_point;  // as mountinfo writes it: blanks and backslashes in octal
    std::string type;
    std::string source;
};

// In table order: a later mount at a point stacks on the earlier ones.
std::vector<S_MOUNT> read_mount_table();
// The topmost mount at the folder (its real path); false when nothing is mounted there.
bool find_mount(const std::string& folder, S_MOUNT* out);

std::string sysfs_root();
// The sysfs folder of a block device (<sys>/dev/block/M:m), resolved; empty when the
// device number names no block device.
std::string block_device_folder(unsigned major, unsigned minor);
// The disk's folder for a partition's folder (the folder itself for a whole disk).
std::string block_disk_folder(const std::string& device_folder);
// A block device that is removable, or on USB.
bool block_device_is_removable(unsigned major, unsigned minor);
bool block_device_on_usb(const std::string& device_folder);
// The first line of a sysfs attribute file (at most 4 KiB read); empty when absent.
std::string read_sysfs_line(const std::string& path);
