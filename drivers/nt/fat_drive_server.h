// The daemon's own server of a FAT drive folder: the FAT file system of a unit's disk,
// worked on in process through the unit's requests and shown at the drive folder over
// FUSE, so each request crosses FUSE once and no helper process is involved.
//
// A volume whose clean bit is clear when it is linked (the last session ended without an
// orderly unmount) is checked and repaired by fsck.fat -a on the disk file first; one that
// cannot be repaired is served read-only.
#pragma once

#include <memory>
#include <string>

#include "drivers/nt/drive_folders.h"

class C_VDISK_UNIT;

// The server of a FAT drive; disk_file is the unit's disk file (the source the mount
// names, and what fsck.fat repairs). Null when the unit holds no mount.
std::unique_ptr<C_DRIVE_SERVER> make_fat_drive_server(C_VDISK_UNIT& unit, const std::string& disk_file,
                                                      bool read_only);
