// The FAT 12, 16 and 32 file systems of a new volume image, written sector by sector
// through the volume's cipher.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "engine/volume/format_geometry.h"
#include "engine/volume/format_progress.h"
#include "engine/common/result_codes.h"

class HostFile;
class C_SECTOR_ENCRYPTOR;

constexpr size_t FAT_LABEL_LENGTH = 11;

// The label of a FAT volume: the file's name without folder and extension, upper-case,
// cut or padded with blanks to 11 characters.
std::string fat_volume_label(const std::string& volume_file);
// The label of an NTFS volume: the file's base name with its first letter upper-case.
std::string ntfs_volume_label(const std::string& volume_file);

// Sector 0 of the image (FAT 32 fields when the FAT has more than 256 sectors).
void compose_fat_boot_sector(uint8_t* sector, const S_FAT_LAYOUT& layout, const S_FORMAT_GEOMETRY& geometry,
                             const std::string& label);
// Clusters of the data area.
uint64_t fat_data_clusters(const S_FAT_LAYOUT& layout, uint64_t sectors);
// The FAT 32 file-system information sector (free count: all clusters but the root's).
void compose_fs_info_sector(uint8_t* sector, const S_FAT_LAYOUT& layout, uint64_t sectors);
// The FAT's first sector: the two reserved entries (and on FAT 32 the root directory's end).
void compose_fat_start(uint8_t* sector, uint32_t fat_bits);
// The root directory's first sector: the volume label entry, stamped with local time now.
void compose_label_entry(uint8_t* sector, const std::string& label, std::time_t now);

// Sectors the file system takes at the start of the image (reserved area, FAT, root).
uint64_t fat_system_sectors(const S_FAT_LAYOUT& layout);

// Writes the file system at data_offset: boot area, FAT and root directory, each
// sector encrypted with its number. 20/21 on a failed write, 101 without memory, 2 on a
// cancel between FAT batches.
VOLUME_ERROR write_fat_file_system(HostFile& file, uint64_t data_offset, const C_SECTOR_ENCRYPTOR& cipher,
                                   const S_FAT_LAYOUT& layout, const S_FORMAT_GEOMETRY& geometry,
                                   const std::string& label, C_PROGRESS& progress);

// Writes encrypted sectors [first, first + count) of the image from a page-aligned buffer
// (the buffer ends up encrypted).
VOLUME_ERROR write_image_sectors(HostFile& file, uint64_t data_offset, const C_SECTOR_ENCRYPTOR& cipher,
                                 uint8_t* buffer, uint64_t first, size_t count);
