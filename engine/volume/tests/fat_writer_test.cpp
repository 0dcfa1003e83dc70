/*
 * Checks the sectors that open a new FAT volume against their on-disk bytes, and the labels
 * derived from the volume's file name. The boot sector tests go in two steps: compute_fat_layout
 * fills an S_FAT_LAYOUT from the file system and sector count, then compose_fat_boot_sector writes
 * it, with a geometry and an 11-character label, into a 512-byte buffer. Fields are read back at
 * fixed offsets as little-endian values, so one that moves or swaps its bytes fails. No disk or
 * volume file is used.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/volume/fat_writer.h"
#include "engine/common/le.h"

using vmk::load_le16;
using vmk::load_le32;

namespace {

// The folder and the last extension are dropped first, so dots in a folder name or earlier in the
// file name do not end the label. The FAT form is upper case, cut or space-padded to exactly 11
// characters; the NTFS form keeps its length and characters and raises just the first letter.
TEST(FatLabel, FromTheVolumeFileName) {
    const struct { const char* file; const char* fat; const char* ntfs; } cases[] = {
        {"my secrets.vmkv", "MY SECRETS ", "My secrets"},
        {"/home/ann/vols/Work.vmkv", "WORK       ", "Work"},
        {"averyveryverylongname.vmkv", "AVERYVERYVE", "Averyveryverylongname"},
        {"noextension", "NOEXTENSION", "Noextension"},
        {"/dir.with.dots/x", "X          ", "X"},
        {".vmkv", "           ", ""},
        // characters a FAT label cannot hold become '_', a multi-byte one as one
        {"a.b+c;d.vmkv", "A_B_C_D    ", "A.b+c;d"},
        {"caf\xC3\xA9 [1].vmkv", "CAF_ _1_   ", "Caf\xC3\xA9 [1]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fat_volume_label(c.file), c.fat) << c.file;
        EXPECT_EQ(ntfs_volume_label(c.file), c.ntfs) << c.file;
    }
}

// The three factors should multiply to the sector count given to compute_fat_layout, as nothing
// here checks it: 8 x 1 x 360 = 2880. The signature has four different bytes so that a wrong byte
// order shows up.
S_FORMAT_GEOMETRY geometry(uint32_t spt, uint32_t heads, uint32_t cylinders) {
    S_FORMAT_GEOMETRY g;
    g.sectors_per_track = spt;
    g.tracks_per_cylinder = heads;
    g.cylinders = cylinders;
    g.signature = 0xA1B2C3D4;
    return g;
}

TEST(FatBootSector, Fat12FieldsAndSignature) {
    S_FAT_LAYOUT l;
    ASSERT_TRUE(compute_fat_layout(FS_FAT12, 2880, false, 0, &l));
    uint8_t s[512];
    compose_fat_boot_sector(s, l, geometry(8, 1, 360), "MY SECRETS ");
    // The array covers offsets 0 to 42, right up to the label at 43. Its 9 FAT sectors follow from
    // 2880 entries of 12 bits: 4320 bytes, or 8.4 sectors, rounded up.
    const uint8_t start[] = {0xE9, 0, 0, 'M', 'S', 'D', 'O', 'S', '5', '.', '0',
                             0x00, 0x02,        // 512 bytes per sector
                             0x01,              // sectors per cluster
                             0x01, 0x00,        // reserved
                             0x01,              // one FAT
                             0x00, 0x01,        // 256 root entries
                             0x40, 0x0B,        // 2880 sectors
                             0xF8,              // media
                             0x09, 0x00,        // FAT sectors
                             0x08, 0x00, 0x01, 0x00,  // tracks, heads
                             0, 0, 0, 0, 0, 0, 0, 0,  // hidden, 32-bit total
                             0x80, 0x00, 0x29, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(s, start, sizeof start), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 43), 11), "MY SECRETS ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 54), 8), "FAT12   ");
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
}

TEST(FatBootSector, LargeFat16AndFat32Fields) {
    S_FAT_LAYOUT l;
    ASSERT_TRUE(compute_fat_layout(FS_FAT16, 1000000, false, 0, &l));
    uint8_t s[512];
    const S_FORMAT_GEOMETRY g16 = geometry(16, 1, 62500);
    compose_fat_boot_sector(s, l, g16, "LABEL      ");
    EXPECT_EQ(load_le16(s + 19), 0);  // above 0xFFFF: the 32-bit field holds the count
    EXPECT_EQ(load_le32(s + 32), 1000000u);
    // 1000000 sectors in clusters of 16 make 62500 entries of 2 bytes, a little over 244 sectors.
    EXPECT_EQ(load_le16(s + 22), 245);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 54), 8), "FAT16   ");

    ASSERT_TRUE(compute_fat_layout(FS_FAT32, 524816, false, 0, &l));
    compose_fat_boot_sector(s, l, geometry(16, 1, 32801), "LABEL      ");
    EXPECT_EQ(s[13], 8);
    EXPECT_EQ(load_le16(s + 14), 8);
    EXPECT_EQ(load_le16(s + 17), 0);
    // Zero in the 16-bit FAT size sends a reader to the 32-bit one at offset 36; a FAT 32 volume
    // also has no fixed root directory, hence 0 root entries above.
    EXPECT_EQ(load_le16(s + 22), 0);
    EXPECT_EQ(load_le32(s + 32), 524816u);
    EXPECT_EQ(load_le32(s + 36), 520u);
    EXPECT_EQ(load_le16(s + 40), 0);
    EXPECT_EQ(load_le32(s + 44), 2u);
    EXPECT_EQ(load_le16(s + 48), 1);
    EXPECT_EQ(load_le16(s + 50), 6);
    for (int i = 52; i < 64; ++i) EXPECT_EQ(s[i], 0) << i;
    EXPECT_EQ(s[64], 0x80);
    EXPECT_EQ(s[66], 0x29);
    EXPECT_EQ(load_le32(s + 67), 0xA1B2C3D4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 71), 11), "LABEL      ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 82), 8), "FAT32   ");

    compose_fs_info_sector(s, l, 524816);
    EXPECT_EQ(load_le32(s), 0x41615252u);
    EXPECT_EQ(load_le32(s + 484), 0x61417272u);
    EXPECT_EQ(load_le32(s + 488), 65535u);  // 65536 clusters, one taken by the root directory
    EXPECT_EQ(load_le32(s + 492), 2u);
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
}

TEST(FatStart, ReservedEntriesByWidth) {
    const struct { uint32_t bits; std::vector<uint8_t> start; } cases[] = {
        {12, {0xF8, 0xFF, 0xFF}},
        {16, {0xF8, 0xFF, 0xFF, 0xFF}},
        {32, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& c : cases) {
        uint8_t s[512];
        // Filling with 0xCC first proves that compose_fat_start clears the rest of the sector
        // itself. FAT 32 has a third entry, ending the chain of the root directory in cluster 2.
        std::memset(s, 0xCC, sizeof s);
        compose_fat_start(s, c.bits);
        EXPECT_EQ(std::memcmp(s, c.start.data(), c.start.size()), 0) << c.bits;
        for (size_t i = c.start.size(); i < 512; ++i) ASSERT_EQ(s[i], 0) << c.bits << " byte " << i;
    }
}

TEST(FatLabelEntry, VolumeLabelStampedWithLocalTime) {
    // 2026-03-14 15:09:26 UTC (the test runs with TZ=UTC)
    const std::time_t when = 1773500966;
    uint8_t s[512];
    compose_label_entry(s, "MY SECRETS ", when);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s), 11), "MY SECRETS ");
    EXPECT_EQ(s[11], 0x28);
    // FAT time keeps seconds in steps of two, so 26 becomes 13; the date counts years from 1980,
    // so 2026 becomes 46.
    EXPECT_EQ(load_le16(s + 22), (15 << 11) | (9 << 5) | 13);
    EXPECT_EQ(load_le16(s + 24), (46 << 9) | (3 << 5) | 14);
    for (int i = 32; i < 512; ++i) ASSERT_EQ(s[i], 0) << i;
}

}  // namespace
