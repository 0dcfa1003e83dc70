/*
 * Matches the topmost mount at a drive letter's folder against the disk path of a unit, then
 * probes the folder itself.
 */
#include "platform/disks/drive_mounts.h"

#include <sys/stat.h>

#include "platform/disks/mount_table.h"
#include "platform/disks/vdisk_channel.h"
#include "platform/files/file_names.h"

bool drive_shows_disk(char letter, const std::string& disk_name) {
    const std::string folder = drive_folder(letter);
    const std::string disk = vdisk_disk_path(disk_name);
    if (folder.empty() || disk.empty()) return false;
    S_MOUNT mount;
    if (!find_mount(folder, &mount) || mount.source != disk) return false;
    struct stat st {};
    // A mount can stay in the table after its server died; stat has to reach the file system, so
    // it fails then.
    return ::stat(folder.c_str(), &st) == 0;
}
