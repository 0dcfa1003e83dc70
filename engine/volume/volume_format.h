// Laying out a new volume's image behind its header.
#pragma once

#include <cstdint>
#include <string>

#include "engine/volume/format_geometry.h"
#include "engine/volume/format_progress.h"
#include "engine/common/result_codes.h"

class HostFile;
class C_SECTOR_ENCRYPTOR;
class C_FORMAT_MOUNT;

struct S_FORMAT_REQUEST {
    const C_SECTOR_ENCRYPTOR* cipher = nullptr;
    int filesystem = FS_NONE;  // FILESYSTEM_ID, chosen (not Automatic)
    S_FORMAT_GEOMETRY geometry;
    bool expandable = false;
    uint32_t expand_limit = 0;
    bool quick = false;             // reserve the free space instead of writing random bytes
    std::string file_name;          // the volume file: its name gives the label
    PROGRESS_ROUTINE progress = nullptr;
    uintptr_t context = 0;
    const char* password = nullptr; // NTFS: to mount the volume for its formatter
    C_FORMAT_MOUNT* mount = nullptr;  // NTFS: how to mount it; the driver when none
};

// Quick mode writes this many random sectors ahead of the reserved space, on images whose
// free space exceeds k_quick_fill_threshold sectors.
constexpr uint64_t QUICK_RANDOM_SECTORS = 2000;
constexpr uint64_t QUICK_FILL_THRESHOLD = 2000000;

// Writes the image at data_offset: the file system (FAT) or an empty boot sector (NTFS,
// None), then the free space; NTFS is then formatted through a mount (the file is closed
// first). Reports end with (context, 100, 0), or 0xFFFE when NTFS formatting failed.
// 20/21 on a failed write, 101 without memory, 2 on a cancel, 175 when the file system
// does not fit the image. The caller deletes the file after a failure.
VOLUME_ERROR format_new_volume(HostFile& file, uint64_t data_offset, const S_FORMAT_REQUEST& request);
