/*
 * Measures how full a FAT file system is by reading the first FAT of an encrypted image.
 * read_boot_layout turns the stored boot parameters into a checked layout, and read_fat_usage
 * needs such a layout because it divides by its fields and subtracts from its sizes. The FAT is
 * read and decrypted in batches, and each entry that is not free is counted. bytes_for_clusters
 * then turns a cluster count into an image size.
 */
#include "engine/volume/fat_usage.h"

#include <algorithm>
#include <vector>

#include "engine/common/le.h"
#include "engine/header/header_format.h"
#include "engine/volume/volume_sectors.h"
#include "platform/files/host_file.h"

using vmk::load_le16;
using vmk::load_le32;

namespace {

constexpr uint32_t k_sector = 512;
// FAT sectors read at a time: a multiple of three, so FAT 12 entry pairs never straddle.
constexpr uint64_t k_batch = 384;

}  // namespace

VOLUME_ERROR read_boot_layout(const uint8_t boot_parameters[53], S_BOOT_LAYOUT* out) {
    const uint8_t* b = boot_parameters;  // b[n] is byte n + 11 of the boot sector
    S_BOOT_LAYOUT l;
    l.bytes_per_sector = load_le16(b + 0);
    l.sectors_per_cluster = b[2];
    l.reserved_sectors = load_le16(b + 3);
    l.fat_count = b[5];
    l.root_entries = load_le16(b + 6);
    l.total_sectors = load_le16(b + 8);
    // A 16-bit total of 0 means the count is in the 32-bit field at boot sector byte 32 (21 + 11).
    if (l.total_sectors == 0) l.total_sectors = load_le32(b + 21);
    l.fat_sectors = load_le16(b + 11);
    // FAT 32 is recognised by a 16-bit FAT size of 0; its real size is the 32-bit field at byte
    // 36.
    const bool fat32 = l.fat_sectors == 0;
    if (fat32) l.fat_sectors = load_le32(b + 25);
    l.sectors_per_track = load_le16(b + 13);
    l.heads = load_le16(b + 15);
    if (fat32) {
        l.fsinfo_sector = load_le16(b + 37);
        l.backup_boot_sector = load_le16(b + 39);
    }
    if (l.bytes_per_sector != k_sector || l.sectors_per_cluster == 0 || l.fat_count == 0 || l.fat_sectors == 0 ||
        l.reserved_sectors == 0 || l.sectors_per_track == 0 || l.heads == 0)
        return VE_DAMAGED;
    *out = l;
    return VE_SUCCESS;
}

// Counts from the start of the image, so reserved sectors, FATs and root directory are included:
// 10 clusters of 4096 bytes after 100 sectors give (10 * 8 + 100) * 512 = 92160.
uint64_t S_FAT_USAGE::bytes_for_clusters(uint64_t n) const {
    return (n * (cluster_bytes / k_sector) + first_data_sector) * k_sector;
}

VOLUME_ERROR read_fat_usage(HostFile& file, uint64_t data_offset, const C_VOLUME_SECTORS& sectors, uint8_t partition,
                            const S_BOOT_LAYOUT& layout, S_FAT_USAGE* out) {
    S_FAT_USAGE u;
    unsigned bits;
    uint64_t least_highest;
    switch (partition) {
    case PARTITION_FAT12:
        bits = 12;
        // A sector holds 4096 bits, and the first two entries stand for no cluster: three FAT
        // sectors give 12288 / 12 - 2 = 1022 clusters.
        u.capacity = std::min<uint64_t>(layout.fat_sectors * 4096 / 12 - 2, 4078);
        least_highest = 0;
        break;
    case PARTITION_FAT16:
        bits = 16;
        u.capacity = std::min<uint64_t>(layout.fat_sectors * 256 - 2, 65518);
        least_highest = 4096;
        break;
    case PARTITION_FAT32:
        bits = 32;
        u.capacity = std::min<uint64_t>(layout.fat_sectors * 128 - 2, 0xFFFFFEE);
        least_highest = 65536;
        break;
    default:
        return VE_DAMAGED;
    }
    u.first_data_sector = layout.reserved_sectors + uint64_t{layout.fat_count} * layout.fat_sectors;
    // Sixteen 32-byte directory entries fill a sector. FAT 32 keeps its root directory in ordinary
    // clusters, so nothing is added for it.
    if (bits != 32) u.first_data_sector += layout.root_entries / 16;
    u.cluster_bytes = uint64_t{layout.sectors_per_cluster} * k_sector;
    u.cylinder_bytes = uint64_t{k_sector} * layout.sectors_per_track * layout.heads;
    if (layout.total_sectors > u.first_data_sector)
        u.data_clusters = (layout.total_sectors - u.first_data_sector) / layout.sectors_per_cluster;

    // Entries 2 .. last: the data clusters, as far as the FAT reaches.
    const uint64_t last = std::min(u.data_clusters, u.capacity) + 1;
    // The extra byte for FAT 12 covers the two-byte load of the last entry: with last = 10 that
    // entry starts at byte 15 and needs 17 bytes, which is 11 * 3 / 2 + 1.
    const uint64_t fat_bytes = bits == 12 ? (last + 1) * 3 / 2 + 1 : (last + 1) * (bits / 8);
    const uint64_t fat_sectors = std::min(layout.fat_sectors, (fat_bytes + k_sector - 1) / k_sector);
    std::vector<uint8_t> chunk;
    try {
        chunk.resize(static_cast<size_t>(std::min(fat_sectors, k_batch) * k_sector));
    } catch (const std::bad_alloc&) {
        return VE_OUT_OF_MEMORY;
    }

    uint64_t entry = 2;
    for (uint64_t s = 0; s < fat_sectors && entry <= last; s += k_batch) {
        const uint64_t count = std::min(k_batch, fat_sectors - s);
        const size_t bytes = static_cast<size_t>(count * k_sector);
        const uint64_t sector = layout.reserved_sectors + s;
        size_t done = 0;
        if (file.read_at(data_offset + sector * k_sector, chunk.data(), bytes, &done) != 0 || done != bytes)
            return VE_DISK_ERROR;
        // The sector number given to the cipher counts from the start of the image, not of the
        // file, just as when the sectors were written.
        if (!sectors.decrypt(chunk.data(), static_cast<size_t>(count), static_cast<uint32_t>(sector)))
            return VE_DISK_ERROR;
        const uint64_t base = s * k_sector;  // FAT byte offset of chunk[0]
        // An entry that does not fit in this batch ends the loop without advancing, so the next
        // batch resumes with it.
        for (; entry <= last; ++entry) {
            uint64_t at;
            uint32_t value;
            // Two FAT 12 entries share three bytes: entry 2 is the low 12 bits of the word at byte
            // 3, entry 3 the high 12 bits of the word at byte 4.
            if (bits == 12) {
                at = entry * 3 / 2;
                if (at + 2 > base + bytes) break;
                const uint16_t w = load_le16(chunk.data() + (at - base));
                value = (entry & 1) ? (w >> 4) : (w & 0xFFF);
            } else if (bits == 16) {
                at = entry * 2;
                if (at + 2 > base + bytes) break;
                value = load_le16(chunk.data() + (at - base));
            } else {
                at = entry * 4;
                if (at + 4 > base + bytes) break;
                // The top four bits of a FAT 32 entry are reserved and must not make a free
                // cluster look used.
                value = load_le32(chunk.data() + (at - base)) & 0x0FFFFFFF;
            }
            // Any non-zero value counts as used, end-of-chain and bad-cluster marks included.
            // highest_used takes the entry number, which starts at 2 for the first cluster.
            if (value != 0) {
                ++u.used_clusters;
                u.highest_used = entry;
            }
        }
    }
    std::fill(chunk.begin(), chunk.end(), 0);
    // Raised to the floor of the FAT type, so even an empty FAT 16 volume reports 4096.
    u.highest_used = std::max(u.highest_used, least_highest);
    *out = u;
    return VE_SUCCESS;
}
