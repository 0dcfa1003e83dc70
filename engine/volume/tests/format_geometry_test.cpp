/*
 * Checks the arithmetic that turns a volume size into a disk geometry and then into a FAT layout.
 * Tables pin exact results around the sizes where a value changes, and sweeps over the permitted
 * ranges check the rules that make a FAT readable. In the sweeps the geometry comes first, since
 * it rounds the size to whole cylinders and the layout must fit that rounded image, not the size
 * asked for. Expandable volumes differ in that the expand limit L, not the current size, sets the
 * track shape and the length of the FAT.
 */
#include <gtest/gtest.h>

#include "engine/volume/fat_writer.h"
#include "engine/volume/format_geometry.h"

namespace {

struct GeometryCase {
    uint64_t size_kb;
    uint32_t sectors_per_track, heads, cylinders;
};

// Starting from 8 sectors and 1 head, the cylinder count is halved until it fits 16 bits, doubling
// sectors and heads in turn. 524288 KB is 1048576 sectors, or 131072 cylinders of 8; two halvings
// leave 32768 with 16 sectors and 2 heads.
TEST(ComputeGeometry, CylindersHalveIntoTracksThenHeads) {
    const GeometryCase cases[] = {
        {0, 8, 1, 1},             // below 4 KB: one cylinder
        {3, 8, 1, 1},
        {4, 8, 1, 1},
        {1440, 8, 1, 360},
        {262143, 8, 1, 65535},    // last size without halving
        {262144, 16, 1, 32768},   // one halving: tracks only
        {400000, 16, 1, 50000},
        {524288, 16, 2, 32768},   // two halvings: tracks and heads
        {1048576, 32, 2, 32768},
        {0x7FFFFFFF, 1024, 64, 65535},
    };
    for (const GeometryCase& c : cases) {
        S_FORMAT_GEOMETRY g;
        ASSERT_EQ(compute_geometry(c.size_kb, &g), VE_SUCCESS) << c.size_kb;
        EXPECT_EQ(g.bytes_per_sector, 512u);
        EXPECT_EQ(g.sectors_per_track, c.sectors_per_track) << c.size_kb;
        EXPECT_EQ(g.tracks_per_cylinder, c.heads) << c.size_kb;
        EXPECT_EQ(g.cylinders, c.cylinders) << c.size_kb;
        // The image is the size cut to whole cylinders.
        if (c.size_kb >= 4) {
            EXPECT_LE(g.size_kb(), c.size_kb);
            // Sectors times heads, halved, is one cylinder in KB, so less than a cylinder may be
            // lost: 262143 KB gives 65535 cylinders of 4 KB, 3 KB short.
            EXPECT_GT(g.size_kb() + g.sectors_per_track * g.tracks_per_cylinder / 2, c.size_kb);
        }
    }
    S_FORMAT_GEOMETRY g;
    // 0x80000000 KB is 2^32 sectors, one more than a 32-bit count can hold.
    EXPECT_EQ(compute_geometry(0x80000000ull, &g), VE_SIZE_TOO_LARGE);
}

struct ExpandableCase {
    uint64_t size_kb;
    uint32_t expand_limit;
    // The image may not end up below this. Where cutting to whole cylinders would do so, one
    // cylinder is added, so the image can be larger than the size asked for; 0 turns the rule off.
    uint64_t min_kb;
    uint32_t sectors_per_track, heads, cylinders;
};

// Halving is done for the largest size, 2^L x 1024 - 4 KB, so the tracks need not change as the
// volume grows. For L 11 that is 2097148 KB, or 524287 cylinders of 8 sectors; three halvings give
// 32 sectors and 2 heads, a cylinder of 32 KB.
TEST(ComputeExpandableGeometry, TracksOfTheLargestSizeCylindersOfTheWanted) {
    const ExpandableCase cases[] = {
        {8, 0, 8, 8, 1, 2},                 // L 0: largest 1020 KB
        {8190, 3, 23, 8, 1, 2047},          // L 3: largest 8188 KB
        {131217, 11, 131217, 32, 2, 4101},  // 4100 cylinders hold 131200 KB: one more
        {131328, 11, 0, 32, 2, 4104},       // exactly whole cylinders
        {4325444, 21, 4325444, 1024, 64, 133},
        {4325376, 21, 0, 1024, 64, 132},
    };
    for (const ExpandableCase& c : cases) {
        S_FORMAT_GEOMETRY g;
        ASSERT_EQ(compute_expandable_geometry(&g, c.size_kb, c.expand_limit, c.min_kb), VE_SUCCESS) << c.size_kb;
        EXPECT_EQ(g.sectors_per_track, c.sectors_per_track) << c.size_kb;
        EXPECT_EQ(g.tracks_per_cylinder, c.heads) << c.size_kb;
        EXPECT_EQ(g.cylinders, c.cylinders) << c.size_kb;
        EXPECT_GE(g.size_kb(), c.min_kb);
    }
    S_FORMAT_GEOMETRY g;
    // The wanted 1024 KB is small; the limit alone is refused, because L 22 would allow a largest
    // size near 2^32 KB.
    EXPECT_EQ(compute_expandable_geometry(&g, 1024, 22, 0), VE_SIZE_TOO_LARGE);
}

struct LayoutCase {
    int filesystem;
    uint64_t size_kb;  // of the image
    bool expandable;
    uint32_t expand_limit;
    // Both cluster and fat_sectors count 512-byte sectors; root_entries is 0 for FAT 32, whose
    // root directory lives in ordinary clusters.
    uint32_t cluster, reserved, root_entries, fat_sectors, fat_bits;
};

// The pairs of neighbouring sizes mark where the cluster size doubles and the FAT shrinks to
// match. A fixed volume's FAT covers its own size, an expandable one's covers the largest: 2129 KB
// of FAT 16 needs 17 sectors when fixed, but 128 with L 4, enough for 16380 KB.
TEST(ComputeFatLayout, ClusterAndFatSizes) {
    const LayoutCase cases[] = {
        // FAT 12, fixed: root entries and clusters grow with the size
        {FS_FAT12, 4, false, 0, 1, 1, 16, 1, 12},
        {FS_FAT12, 16, false, 0, 1, 1, 64, 1, 12},
        {FS_FAT12, 32, false, 0, 1, 1, 128, 1, 12},
        {FS_FAT12, 1440, false, 0, 1, 1, 256, 9, 12},
        {FS_FAT12, 2048, false, 0, 2, 1, 512, 7, 12},
        {FS_FAT12, 4095, false, 0, 2, 1, 512, 13, 12},
        {FS_FAT12, 4096, false, 0, 4, 1, 512, 7, 12},
        {FS_FAT12, 8176, false, 0, 4, 1, 512, 12, 12},
        {FS_FAT12, 8178, false, 0, 8, 1, 512, 6, 12},
        // FAT 12, expandable
        {FS_FAT12, 8, true, 0, 1, 1, 128, 6, 12},
        {FS_FAT12, 15, true, 1, 1, 1, 256, 12, 12},
        {FS_FAT12, 23, true, 2, 2, 1, 512, 12, 12},
        {FS_FAT12, 8176, true, 3, 4, 1, 512, 12, 12},
        {FS_FAT12, 8180, true, 3, 8, 1, 512, 6, 12},
        // FAT 16, fixed
        {FS_FAT16, 2129, false, 0, 1, 1, 512, 17, 16},
        {FS_FAT16, 31999, false, 0, 1, 1, 512, 250, 16},
        {FS_FAT16, 32000, false, 0, 2, 1, 512, 125, 16},
        {FS_FAT16, 500000, false, 0, 16, 1, 512, 245, 16},
        {FS_FAT16, 1023999, false, 0, 32, 1, 512, 250, 16},
        {FS_FAT16, 1024000, false, 0, 64, 1, 512, 125, 16},
        {FS_FAT16, 2096128, false, 0, 64, 1, 512, 256, 16},
        // FAT 16, expandable
        {FS_FAT16, 2129, true, 4, 1, 1, 512, 128, 16},
        {FS_FAT16, 2193, true, 5, 1, 1, 512, 256, 16},
        {FS_FAT16, 131217, true, 11, 64, 1, 512, 256, 16},
        // FAT 32, fixed
        {FS_FAT32, 262408, false, 0, 8, 8, 0, 520, 32},
        {FS_FAT32, 0x7FFFFF, false, 0, 8, 8, 0, 16384, 32},
        {FS_FAT32, 0x800000, false, 0, 16, 8, 0, 8192, 32},
        {FS_FAT32, 0x2000000, false, 0, 32, 8, 0, 16384, 32},
        {FS_FAT32, 0x1FFFFFFF, false, 0, 64, 8, 0, 131072, 32},
        {FS_FAT32, 0x20000000, false, 0, 128, 8, 0, 65536, 32},
        // FAT 32, expandable
        {FS_FAT32, 262664, true, 9, 8, 8, 0, 1024, 32},
        {FS_FAT32, 263176, true, 10, 8, 8, 0, 2048, 32},
        {FS_FAT32, 532492, true, 14, 16, 8, 0, 16384, 32},
        {FS_FAT32, 4325444, true, 21, 128, 8, 0, 262144, 32},
    };
    for (const LayoutCase& c : cases) {
        S_FAT_LAYOUT l;
        // The layout takes sectors while the table is in KB, hence the doubling.
        ASSERT_TRUE(compute_fat_layout(c.filesystem, c.size_kb * 2, c.expandable, c.expand_limit, &l));
        const std::string what = std::to_string(c.filesystem) + "/" + std::to_string(c.size_kb) + "/L" +
                                 std::to_string(c.expandable ? int(c.expand_limit) : -1);
        EXPECT_EQ(l.sectors_per_cluster, c.cluster) << what;
        EXPECT_EQ(l.reserved_sectors, c.reserved) << what;
        EXPECT_EQ(l.root_entries, c.root_entries) << what;
        EXPECT_EQ(l.fat_sectors, c.fat_sectors) << what;
        EXPECT_EQ(l.fat_bits, c.fat_bits) << what;
    }
    S_FAT_LAYOUT l;
    EXPECT_FALSE(compute_fat_layout(FS_NTFS, 1000, false, 0, &l));
    EXPECT_FALSE(compute_fat_layout(FS_NONE, 1000, false, 0, &l));
}

// The sizes a volume of each file system may have (the smallest for each expand limit);
// every layout chosen across them must be a valid FAT of its kind: the cluster count in
// the kind's range, and room in the FAT for every cluster.
struct SizeRange {
    int filesystem;
    bool expandable;
    // A higher limit means a longer FAT and so a larger minimum: going from L 4 to L 5 adds 128
    // FAT sectors, or 64 KB, which lifts the FAT 16 minimum from 2129 to 2193 KB.
    uint32_t expand_limit;
    uint64_t min_kb;
};

void expect_valid_fat(int filesystem, const S_FORMAT_GEOMETRY& g, bool expandable, uint32_t limit) {
    S_FAT_LAYOUT l;
    ASSERT_TRUE(compute_fat_layout(filesystem, g.sectors(), expandable, limit, &l));
    const uint64_t clusters = fat_data_clusters(l, g.sectors());
    const uint64_t entries = uint64_t{l.fat_sectors} * 512 * 8 / l.fat_bits;
    const std::string what = std::to_string(filesystem) + " size " + std::to_string(g.size_kb()) + " KB L" +
                             std::to_string(expandable ? int(limit) : -1);
    EXPECT_EQ(l.fat_bits, filesystem == FS_FAT12 ? 12u : filesystem == FS_FAT16 ? 16u : 32u) << what;
    EXPECT_GE(clusters, 1u) << what;
    // The first two FAT entries are reserved, so the table needs two more than there are clusters.
    // A 1440 KB FAT 12 volume has 9 FAT sectors, or 3072 entries, for 2854 clusters.
    EXPECT_GE(entries, clusters + 2) << what;
    // The kind a reader infers from the cluster count must be the kind written.
    const uint64_t low = filesystem == FS_FAT12 ? 1 : filesystem == FS_FAT16 ? 4085 : 65525;
    // Cluster numbers start at 2, so 0x0FFFFFF5 clusters end at number 0x0FFFFFF6, just below the
    // value that marks a bad cluster.
    const uint64_t high = filesystem == FS_FAT12 ? 4084 : filesystem == FS_FAT16 ? 65524 : 0x0FFFFFF5;
    EXPECT_GE(clusters, low) << what;
    EXPECT_LE(clusters, high) << what;
}

TEST(ComputeFatLayout, EveryAllowedSizeGivesAValidFat) {
    // Fixed volumes: 4 KB to 8 MB (FAT 12), 2129 KB to 2 GB (FAT 16), 262408 KB up.
    const struct { int fs; uint64_t from, to; } fixed[] = {
        {FS_FAT12, 12, 8192}, {FS_FAT16, 2129, 2096128}, {FS_FAT32, 262408, 0x7FFFFFFC}};
    for (const auto& r : fixed) {
        // The step grows with the size, which keeps the sweep short: below 97 KB it is 1, at
        // 1000000 KB it is 10310. Small sizes, where a single sector matters most, are thus tried
        // one by one.
        for (uint64_t kb = r.from; kb <= r.to; kb = kb + 1 + kb / 97) {
            S_FORMAT_GEOMETRY g;
            ASSERT_EQ(compute_geometry(kb, &g), VE_SUCCESS);
            expect_valid_fat(r.fs, g, false, 0);
        }
    }
    // Expandable volumes from their smallest size to their largest.
    const SizeRange expandable[] = {
        {FS_FAT12, true, 0, 8},         {FS_FAT12, true, 1, 15},        {FS_FAT12, true, 2, 23},
        {FS_FAT12, true, 3, 25},  // 23 and 24 KB leave no room for a cluster: refused by the formatter
               {FS_FAT16, true, 4, 2129},      {FS_FAT16, true, 5, 2193},
        {FS_FAT16, true, 6, 4241},      {FS_FAT16, true, 7, 8337},      {FS_FAT16, true, 8, 16529},
        {FS_FAT16, true, 9, 32913},     {FS_FAT16, true, 10, 65681},    {FS_FAT16, true, 11, 131217},
        {FS_FAT32, true, 9, 262664},    {FS_FAT32, true, 10, 263176},   {FS_FAT32, true, 11, 264200},
        {FS_FAT32, true, 12, 266248},   {FS_FAT32, true, 13, 270344},   {FS_FAT32, true, 14, 532492},
        {FS_FAT32, true, 15, 540684},   {FS_FAT32, true, 16, 1064980},  {FS_FAT32, true, 17, 1081364},
        {FS_FAT32, true, 18, 2129956},  {FS_FAT32, true, 19, 2162724},  {FS_FAT32, true, 20, 4259908},
        {FS_FAT32, true, 21, 4325444},
    };
    for (const SizeRange& r : expandable) {
        const uint64_t largest = (uint64_t{1} << r.expand_limit) * 1024 - 4;
        // Passing min_kb on keeps the rounded image at or above the minimum: 2129 KB would be cut
        // to 2128, so it becomes 2132.
        for (uint64_t kb = r.min_kb; kb <= largest; kb = kb + 1 + kb / 53) {
            S_FORMAT_GEOMETRY g;
            ASSERT_EQ(compute_expandable_geometry(&g, kb, r.expand_limit, r.min_kb), VE_SUCCESS);
            expect_valid_fat(r.filesystem, g, true, r.expand_limit);
        }
    }
}

}  // namespace
