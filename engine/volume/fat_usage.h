// How much of a volume's FAT file system is in use, read from the encrypted image: what
// a resize may not cut off and what the automatic resize measures.
#pragma once

#include <cstdint>

#include "engine/common/result_codes.h"

class HostFile;
class C_VOLUME_SECTORS;

// Bytes 11..63 of a FAT boot sector, as the header keeps them.
struct S_BOOT_LAYOUT {
    uint32_t bytes_per_sector = 0;
    uint32_t sectors_per_cluster = 0;
    uint32_t reserved_sectors = 0;
    uint32_t fat_count = 0;
    uint32_t root_entries = 0;
    uint64_t total_sectors = 0;
    uint64_t fat_sectors = 0;
    uint32_t sectors_per_track = 0;
    uint32_t heads = 0;
    uint32_t fsinfo_sector = 0;       // FAT 32 only
    uint32_t backup_boot_sector = 0;  // FAT 32 only
};

// 0, or 121 when the fields make no file system (no sector size or cluster size, no FAT).
VOLUME_ERROR read_boot_layout(const uint8_t boot_parameters[53], S_BOOT_LAYOUT* out);

struct S_FAT_USAGE {
    uint64_t capacity = 0;            // clusters the FAT can index
    uint64_t first_data_sector = 0;
    uint64_t data_clusters = 0;
    uint64_t used_clusters = 0;
    uint64_t highest_used = 0;        // at least the least count the FAT type needs
    uint64_t cluster_bytes = 0;
    uint64_t cylinder_bytes = 0;

    // The image size that holds n clusters.
    uint64_t bytes_for_clusters(uint64_t n) const;
};

// Reads the first FAT of an image that starts at data_offset in file; partition is the
// header's partition type (1, 4 or 11). 20 on a read failure, 121 for a layout that does
// not fit the file system, 101 without memory.
VOLUME_ERROR read_fat_usage(HostFile& file, uint64_t data_offset, const C_VOLUME_SECTORS& sectors, uint8_t partition,
                            const S_BOOT_LAYOUT& layout, S_FAT_USAGE* out);
