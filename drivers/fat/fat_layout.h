// The FAT on-disk layout: little-endian field helpers, the boot sector's parameter block
// turned into a checked geometry, the 32-byte directory entry and the date/time fields.
// Everything read from the disk goes through here, so every bound is checked once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

// Little-endian fields at a byte offset; callers check the bounds of the buffer.
inline uint16_t fat_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t fat_get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void fat_put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void fat_put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

enum class E_FAT_TYPE { FAT12, FAT16, FAT32 };

// Boot sector and FSInfo field offsets.
namespace fat_bpb {
constexpr size_t bytes_per_sector = 11, sectors_per_cluster = 13, reserved_sectors = 14,
                 num_fats = 16, root_entries = 17, total_sectors16 = 19, media = 21,
                 fat_size16 = 22, total_sectors32 = 32, fat_size32 = 36, ext_flags = 40,
                 fs_version = 42, root_cluster = 44, fsinfo_sector = 48, signature = 510;
constexpr size_t fsinfo_lead = 0, fsinfo_struct = 484, fsinfo_free = 488, fsinfo_next = 492,
                 fsinfo_trail = 508;
constexpr uint32_t fsinfo_lead_sig = 0x41615252, fsinfo_struct_sig = 0x61417272,
                   fsinfo_trail_sig = 0xAA550000;
static_assert(root_cluster + 4 <= fsinfo_sector && fsinfo_sector + 2 <= 512);
static_assert(fsinfo_trail + 4 == 512);
}  // namespace fat_bpb

// The geometry of a mounted volume, all derived from a validated boot sector.
struct S_FAT_GEOMETRY {
    E_FAT_TYPE type = E_FAT_TYPE::FAT12;
    uint32_t bytes_per_sector = 512;
    uint32_t sectors_per_cluster = 1;
    uint32_t cluster_bytes = 512;
    uint32_t reserved_sectors = 1;
    uint32_t num_fats = 2;
    uint32_t root_entries = 0;      // FAT12/16 fixed root
    uint64_t total_sectors = 0;
    uint32_t fat_sectors = 0;       // one copy
    uint64_t root_dir_sector = 0;   // FAT12/16
    uint32_t root_dir_sectors = 0;  // FAT12/16
    uint64_t data_sector = 0;
    uint32_t cluster_count = 0;     // valid clusters are 2 .. cluster_count + 1
    uint32_t root_cluster = 0;      // FAT32
    uint32_t fsinfo_sector = 0;     // FAT32; 0 when none
    uint32_t active_fat = 0;        // FAT32 with mirroring off
    bool mirrored = true;

    uint64_t fat_offset(uint32_t copy) const
    {
        return (static_cast<uint64_t>(reserved_sectors) + static_cast<uint64_t>(copy) * fat_sectors) *
               bytes_per_sector;
    }
    uint64_t cluster_offset(uint32_t cluster) const
    {
        return data_sector * bytes_per_sector + static_cast<uint64_t>(cluster - 2) * cluster_bytes;
    }
    uint32_t max_cluster() const { return cluster_count + 1; }
    bool valid_cluster(uint32_t c) const { return c >= 2 && c <= max_cluster(); }
    uint32_t eoc() const
    {
        return type == E_FAT_TYPE::FAT12 ? 0xFFF : type == E_FAT_TYPE::FAT16 ? 0xFFFF : 0x0FFFFFFF;
    }
    uint32_t bad() const { return eoc() - 8; }
};

// Checks the boot sector (at least 512 bytes) against a device of device_bytes; on
// failure returns false and says why.
bool fat_parse_boot(const uint8_t* boot, size_t boot_len, uint64_t device_bytes,
                    S_FAT_GEOMETRY& geometry, std::string& why);

// Directory entries.
namespace fat_dirent {
constexpr size_t size = 32;
constexpr size_t name = 0, attr = 11, nt_flags = 12, crt_tenth = 13, crt_time = 14,
                 crt_date = 16, acc_date = 18, cluster_hi = 20, wrt_time = 22, wrt_date = 24,
                 cluster_lo = 26, file_size = 28;
static_assert(file_size + 4 == size);
// Long-name entry.
constexpr size_t lfn_ord = 0, lfn_name1 = 1, lfn_attr = 11, lfn_type = 12, lfn_checksum = 13,
                 lfn_name2 = 14, lfn_cluster = 26, lfn_name3 = 28;
static_assert(lfn_name1 + 10 == lfn_attr && lfn_name2 + 12 == lfn_cluster && lfn_name3 + 4 == size);
constexpr uint8_t attr_read_only = 0x01, attr_hidden = 0x02, attr_system = 0x04,
                  attr_volume = 0x08, attr_directory = 0x10, attr_archive = 0x20,
                  attr_long_name = 0x0F;
constexpr uint8_t lower_base = 0x08, lower_ext = 0x10;
constexpr uint8_t free_mark = 0xE5, end_mark = 0x00, kanji_e5 = 0x05, lfn_last = 0x40;
constexpr int lfn_chars = 13;
}  // namespace fat_dirent

// An entry (not free) that no folder listing shows: long-name parts and the volume label
// (both carry the volume bit), and "." and "..", which are those two names exactly. Every
// other entry is shown, whatever its name, and so is what the chain check walks.
inline bool fat_hidden_entry(const uint8_t* raw)
{
    return (raw[fat_dirent::attr] & fat_dirent::attr_volume) != 0 || std::memcmp(raw, ".          ", 11) == 0 ||
           std::memcmp(raw, "..         ", 11) == 0;
}

// Unpacked short entry (the fields we keep).
struct S_FAT_SHORT_ENTRY {
    std::array<uint8_t, 11> name{};
    uint8_t attr = 0;
    uint8_t nt_flags = 0;
    uint8_t crt_tenth = 0;
    uint16_t crt_time = 0, crt_date = 0, acc_date = 0, wrt_time = 0, wrt_date = 0;
    uint32_t first_cluster = 0;
    uint32_t size = 0;
};
S_FAT_SHORT_ENTRY fat_unpack_entry(const uint8_t* raw, E_FAT_TYPE type);
void fat_pack_entry(const S_FAT_SHORT_ENTRY& e, E_FAT_TYPE type, uint8_t* raw);

// Local time <-> FAT fields. Years outside 1980..2107 are clamped.
struct S_FAT_STAMP {
    uint16_t date = 0, time = 0;
    uint8_t tenth = 0;  // 10 ms units beyond the even second, 0..199
};
S_FAT_STAMP fat_stamp_from_time(const struct timespec& ts);
struct timespec fat_time_from_stamp(uint16_t date, uint16_t time, uint8_t tenth = 0);
