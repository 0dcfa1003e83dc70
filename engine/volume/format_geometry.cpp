/*
 * Turns a size in KB into cylinders, heads and sectors per track, and a sector count into cluster
 * and FAT sizes. compute_fat_layout hands the work to one helper per file system, then takes the
 * entry width from the FAT size that helper chose. An expandable volume gets its sizes from the
 * expand limit, otherwise they follow from the sector count.
 */
#include "engine/volume/format_geometry.h"

namespace {

// In each row the FAT's 128 entries per sector times the cluster size cover 2^limit MB: the first
// has 2048 * 128 clusters of 4 KB, which is 1 GB for limit 10.
struct S_EXPAND_STEP {
    uint32_t fat_sectors;
    uint32_t sectors_per_cluster;
};

// FAT 32 laid out for growth: FAT size and cluster size by expand limit 10 to 21.
constexpr S_EXPAND_STEP k_fat32_expand[] = {
    {2048, 8},    {4096, 8},    {8192, 8},     {16384, 8},    {16384, 16},   {32768, 16},
    {32768, 32},  {65536, 32},  {65536, 64},   {131072, 64},  {131072, 128}, {262144, 128},
};

void fat12_layout(uint64_t sectors, bool expandable, uint32_t expand_limit, S_FAT_LAYOUT* l) {
    const uint64_t kb = sectors / 2;
    l->reserved_sectors = 1;
    if (expandable) {
        l->root_entries = 512;
        switch (expand_limit) {
        case 1:
            l->sectors_per_cluster = 1;
            l->root_entries = 256;
            l->fat_sectors = 12;
            break;
        case 2:
            l->sectors_per_cluster = 2;
            l->fat_sectors = 12;
            break;
        case 3:
            // Both choices cover 8 MB: 12 FAT sectors hold 4096 entries for 2 KB clusters, 6 hold
            // 2048 entries for 4 KB clusters.
            l->sectors_per_cluster = kb >= 8180 ? 8 : 4;
            l->fat_sectors = kb >= 8180 ? 6 : 12;
            break;
        default:
            l->sectors_per_cluster = 1;
            l->root_entries = 128;
            l->fat_sectors = 6;
            break;
        }
        return;
    }
    l->root_entries = kb < 16 ? 16 : kb < 32 ? 64 : kb < 512 ? 128 : kb < 2048 ? 256 : 512;
    l->sectors_per_cluster = kb < 2048 ? 1 : kb <= 4095 ? 2 : kb < 8178 ? 4 : 8;
    // A sector holds 341 whole 12-bit entries and the division rounds up: 2880 sectors at 1 per
    // cluster give 3220 / 341 = 9.
    l->fat_sectors = static_cast<uint32_t>((sectors / l->sectors_per_cluster + 340) / 341);
}

void fat16_layout(uint64_t sectors, bool expandable, uint32_t expand_limit, S_FAT_LAYOUT* l) {
    const uint64_t kb = sectors / 2;
    l->reserved_sectors = 1;
    l->root_entries = 512;
    if (expandable) {
        if (expand_limit >= 5 && expand_limit <= 11) {
            // 256 FAT sectors hold 65536 entries, so the cluster size alone follows the limit: 1
            // sector covers 32 MB at limit 5, 64 sectors cover 2 GB at limit 11.
            l->sectors_per_cluster = 1u << (expand_limit - 5);
            l->fat_sectors = 256;
        } else {
            l->sectors_per_cluster = 1;
            l->fat_sectors = 128;
        }
        return;
    }
    l->sectors_per_cluster = kb <= 31999    ? 1
                             : kb <= 63999  ? 2
                             : kb <= 127999 ? 4
                             : kb <= 255999 ? 8
                             : kb <= 511999 ? 16
                             : kb < 1024000 ? 32
                                            : 64;
    l->fat_sectors = static_cast<uint32_t>((sectors / l->sectors_per_cluster + 255) / 256);
}

void fat32_layout(uint64_t sectors, bool expandable, uint32_t expand_limit, S_FAT_LAYOUT* l) {
    const uint64_t kb = sectors / 2;
    l->reserved_sectors = 8;
    l->root_entries = 0;
    if (expandable) {
        if (expand_limit >= 10 && expand_limit <= 21) {
            l->fat_sectors = k_fat32_expand[expand_limit - 10].fat_sectors;
            l->sectors_per_cluster = k_fat32_expand[expand_limit - 10].sectors_per_cluster;
        } else {
            l->fat_sectors = 1024;
            l->sectors_per_cluster = 8;
        }
        return;
    }
    l->sectors_per_cluster = kb <= 0x7FFFFF     ? 8
                             : kb <= 0x1FFFFFF  ? 16
                             : kb <= 0x7FFFFFF  ? 32
                             : kb < 0x20000000 ? 64
                                                : 128;
    // Rounds up to full FAT sectors of 128 entries, then to a multiple of 8. For 1 GB, 262144
    // clusters need 2048 sectors; adding 7 and clearing the low three bits leaves 2048.
    const uint64_t fat = (sectors / l->sectors_per_cluster + 127) / 128 + 7;
    l->fat_sectors = static_cast<uint32_t>(fat & ~uint64_t{7});
}

}  // namespace

VOLUME_ERROR compute_geometry(uint64_t size_kb, S_FORMAT_GEOMETRY* g) {
    if (size_kb > GEOMETRY_MAX_SIZE_KB) return VE_SIZE_TOO_LARGE;
    // A cylinder starts as one track of 8 sectors, 4 KB; a smaller size still gets one.
    uint64_t cylinders = size_kb < 4 ? 1 : size_kb / 4;
    unsigned halvings = 0;
    while (cylinders >= 65536) {
        cylinders /= 2;
        ++halvings;
    }
    // Each pair of halvings doubles both tracks and heads; an odd one doubles tracks only.
    g->bytes_per_sector = SECTOR_SIZE;
    // For 1 GB, 262144 cylinders are halved three times to 32768, giving 32 sectors per track and
    // 2 heads, again 2097152 sectors. Halving an odd count drops the remainder, so the image can
    // come out smaller than asked.
    g->sectors_per_track = 8u << ((halvings + 1) / 2);
    g->tracks_per_cylinder = 1u << (halvings / 2);
    g->cylinders = static_cast<uint32_t>(cylinders);
    return VE_SUCCESS;
}

VOLUME_ERROR compute_expandable_geometry(S_FORMAT_GEOMETRY* g, uint64_t size_kb, uint32_t expand_limit,
                                         uint64_t min_size_kb) {
    if (expand_limit > EXPAND_LIMIT_MAX) return VE_SIZE_TOO_LARGE;
    // The 4 KB less keep a power of two from costing one more halving: limit 8 gives 65535
    // cylinders instead of 65536. They also keep limit 21 within GEOMETRY_MAX_SIZE_KB.
    const VOLUME_ERROR e = compute_geometry((uint64_t{1} << expand_limit) * 1024 - 4, g);
    if (e != VE_SUCCESS) return e;
    const uint64_t kb_per_track = g->sectors_per_track / 2;
    uint64_t cylinders = size_kb / kb_per_track / g->tracks_per_cylinder;
    // At limit 10 a cylinder is 16 KB, so 1000 KB gives 62 cylinders or 992 KB; a minimum of 1000
    // raises that to 63. No more than one is added.
    if (cylinders * kb_per_track * g->tracks_per_cylinder < min_size_kb) ++cylinders;
    g->cylinders = static_cast<uint32_t>(cylinders);
    return VE_SUCCESS;
}

uint32_t fat_bits_for_fat_sectors(uint32_t fat_sectors) {
    // 256 sectors of 16-bit entries already number 65536 clusters, so a larger FAT needs 32-bit
    // entries.
    return fat_sectors <= 15 ? 12 : fat_sectors <= 256 ? 16 : 32;
}

bool compute_fat_layout(int filesystem, uint64_t sectors, bool expandable, uint32_t expand_limit,
                        S_FAT_LAYOUT* layout) {
    // Built in a local, so the caller's layout stays untouched when the file system is refused.
    S_FAT_LAYOUT l;
    switch (filesystem) {
    case FS_FAT12: fat12_layout(sectors, expandable, expand_limit, &l); break;
    case FS_FAT16: fat16_layout(sectors, expandable, expand_limit, &l); break;
    case FS_FAT32: fat32_layout(sectors, expandable, expand_limit, &l); break;
    default: return false;
    }
    l.fat_bits = fat_bits_for_fat_sectors(l.fat_sectors);
    *layout = l;
    return true;
}
