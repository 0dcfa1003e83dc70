// Disk geometry of a volume image and the FAT layout laid into it.
//
// The geometry decides the image's size (whole cylinders of 512-byte sectors); the FAT
// layout decides cluster and FAT sizes. An expandable volume is laid out for its largest
// size (2^L MB), so that it can grow later without moving the FAT or the data.
#pragma once

#include <cstdint>

#include "engine/common/result_codes.h"

// File systems a new volume can get.
enum FILESYSTEM_ID : int {
    FS_AUTOMATIC = 0,
    FS_FAT12 = 1,
    FS_FAT16 = 2,
    FS_FAT32 = 3,
    FS_NTFS = 4,
    FS_NONE = 5,
};

constexpr uint32_t SECTOR_SIZE = 512;
constexpr uint64_t GEOMETRY_MAX_SIZE_KB = 0x7FFFFFFF;
constexpr uint32_t EXPAND_LIMIT_MAX = 21;

struct S_FORMAT_GEOMETRY {
    uint32_t bytes_per_sector = SECTOR_SIZE;
    uint32_t sectors_per_track = 0;
    uint32_t tracks_per_cylinder = 0;  // heads
    uint32_t cylinders = 0;
    uint32_t signature = 0;
    uint8_t partition_type = 0;

    uint64_t sectors() const { return uint64_t{sectors_per_track} * tracks_per_cylinder * cylinders; }
    uint64_t size_kb() const { return sectors() / 2; }
};

// Geometry of an image of size_kb (truncated to whole cylinders); 173 above 0x7FFFFFFF KB.
VOLUME_ERROR compute_geometry(uint64_t size_kb, S_FORMAT_GEOMETRY* geometry);

// Geometry of an expandable image: tracks and heads of the largest size the expand limit
// allows, cylinders of size_kb (one more when that falls below min_size_kb); 173 when
// expand_limit is above 21.
VOLUME_ERROR compute_expandable_geometry(S_FORMAT_GEOMETRY* geometry, uint64_t size_kb, uint32_t expand_limit,
                                         uint64_t min_size_kb);

struct S_FAT_LAYOUT {
    uint32_t fat_bits = 0;  // 12, 16 or 32
    uint32_t sectors_per_cluster = 0;
    uint32_t reserved_sectors = 0;
    uint32_t root_entries = 0;  // 0 on FAT 32: its root directory is a cluster chain
    uint32_t fat_sectors = 0;

    uint32_t root_sectors() const { return root_entries / 16; }
};

// Cluster and FAT sizes of a FAT 12, 16 or 32 image of the given sector count; false
// for any other file system.
bool compute_fat_layout(int filesystem, uint64_t sectors, bool expandable, uint32_t expand_limit,
                        S_FAT_LAYOUT* layout);

// Width of the FAT's entries, from its size alone (as the layout above sizes it).
uint32_t fat_bits_for_fat_sectors(uint32_t fat_sectors);
