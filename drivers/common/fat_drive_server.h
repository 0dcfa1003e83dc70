// The daemon's own server of a FAT drive folder: the FAT file system of a disk (an NT
// unit's or a 9x slot's), worked on in process through the disk's requests and shown at
// the drive folder over FUSE, so each request crosses FUSE once and no helper process is
// involved.
//
// A volume whose clean bit is clear when it is linked (the last session ended without an
// orderly unmount) is checked and repaired by fsck.fat -a on the disk file first; one that
// cannot be repaired is served read-only, and so is one holding a file fsck.fat would cut
// (above 4 GiB less a cluster), and one whose cluster chains a delete or a write could
// turn into damage to another file (shared, looping or broken chains).
#pragma once

#include <memory>
#include <string>

#include "drivers/common/drive_folders.h"
#include "drivers/fat/fat_device.h"

// The server of a FAT drive over the disk's sectors; disk_file is the disk's file in the
// daemon's disk folder (the source the mount names, and what fsck.fat repairs). Null
// without a disk.
std::unique_ptr<C_DRIVE_SERVER> make_fat_drive_server(std::unique_ptr<C_FAT_DEVICE> disk,
                                                      const std::string& disk_file, bool read_only);
