// The Size page's arithmetic: typed sizes, size ranges, the range that follows a size,
// the verdict messages and the estimate.
#include <gtest/gtest.h>

#include "utilities/vmkmake/make_size.h"

namespace {

TEST(MakeSize, TypedValueAndUnit) {
    struct CASE {
        uint64_t value;
        int unit;
        uint64_t minimum, kb;
    } cases[] = {
        {1, UNIT_KB, 2129, 1},            // far below: stays too small
        {1, UNIT_MB, 2000, 2000},         // 2 MB would reach the minimum: exactly the minimum
        {1, UNIT_MB, 4096, 1024},         // 2 MB does not reach it
        {3, UNIT_MB, 2129, 3072},
        {2, UNIT_GB, 4, 2097152},
        {0, UNIT_MB, 4, 0},               // nothing typed
        {4095, UNIT_GB, 0xFFFFFFFFull, 0xFFFFFFFFull},  // one more unit leaves 32 bits
    };
    for (const CASE& c : cases)
        EXPECT_EQ(size_from_units(c.value, c.unit, c.minimum), c.kb) << c.value << " unit " << c.unit;
}

TEST(MakeSize, GivenSizeShownInTheLargestWholeUnit) {
    struct CASE {
        uint64_t kb, value;
        int unit;
    } cases[] = {{1536, 1536, UNIT_KB}, {2048, 2, UNIT_MB}, {3145728, 3, UNIT_GB}, {1049600, 1025, UNIT_MB}};
    for (const CASE& c : cases) {
        uint64_t value = 0;
        int unit = -1;
        units_for_size(c.kb, &value, &unit);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(unit, c.unit);
    }
}

TEST(MakeSize, MessagesAndEstimate) {
    EXPECT_EQ(size_message(0, 100), "");
    EXPECT_EQ(size_message(172, 0), "");
    EXPECT_EQ(size_message(173, 100), "Not enough free space.");
    EXPECT_EQ(size_message(174, 2147483648ull), "Maximum supported volume size is 2,047 GB.");
    EXPECT_EQ(size_message(174, 5000000), "Reformat drive to use NTFS for volumes > 4GB.");
    EXPECT_EQ(size_message(175, 11), "The size is too small. Minimum is 12 KB.");
    EXPECT_EQ(size_message(175, 100), "The size is too small.");
    EXPECT_EQ(size_message(176, 100), "The size exceeds the selected size range.");
    EXPECT_EQ(size_message(177, 100), "Size is less than the 5MB minimum for NTFS.");
    EXPECT_EQ(size_estimate(999999), "");
    EXPECT_EQ(size_estimate(2500000), "(Est. 2 min.)");
    EXPECT_EQ(size_estimate(299999999), "(Est. 299 min.)");
    EXPECT_EQ(size_estimate(300000000), "(Est. 5 hrs.)");
}

TEST(MakeSize, RangesOfFat16) {
    C_NEWVOL_200 v;
    v.filesystem(FS_FAT16, "/tmp");
    const std::vector<S_SIZE_RANGE> ranges = size_ranges(v, "/tmp");
    ASSERT_EQ(ranges.size(), 1u + (11 - 4 + 1));
    EXPECT_EQ(ranges[0].limit, -1);
    EXPECT_EQ(ranges[0].text, "Not expandable");
    EXPECT_EQ(ranges[1].limit, 4);
    EXPECT_EQ(ranges[1].text, "2 Megabytes to 16 Megabytes");  // 2129 KB cut to whole MB
    EXPECT_EQ(ranges.back().text, "128 Megabytes to 2 Gigabytes");

    C_NEWVOL_200 none;
    none.filesystem(FS_NONE, "/tmp");
    EXPECT_EQ(size_ranges(none, "/tmp").size(), 1u);
}

TEST(MakeSize, RangeFollowsTheSize) {
    C_NEWVOL_200 v;
    v.filesystem(FS_FAT16, "/tmp");
    // 100 MB needs 7 bits in MB: the limit moves forward to 7 (128 MB).
    EXPECT_EQ(follow_size(v, 4, 100 * 1024, "/tmp"), 7u);
    // A size below the range's minimum moves it back, never below the first range.
    EXPECT_EQ(follow_size(v, 11, 3000, "/tmp"), 5u);  // 3000 KB reaches L 5's minimum (2193)
    EXPECT_EQ(follow_size(v, 11, 2150, "/tmp"), 4u);
    EXPECT_EQ(follow_size(v, 11, 2048 * 1024, "/tmp"), 11u);
}

TEST(MakeSize, NtfsBelowFiveMegabytes) {
    C_NEWVOL_200 v;
    v.expandable = 0;
    v.filesystem(FS_NTFS, "/tmp");
    EXPECT_EQ(evaluate_size(v, 4096, "/tmp"), SIZE_NTFS_TOO_SMALL);
    EXPECT_EQ(evaluate_size(v, 5120, "/tmp"), VE_SUCCESS);
    C_NEWVOL_200 fat;
    fat.expandable = 0;
    fat.filesystem(FS_FAT12, "/tmp");
    EXPECT_EQ(evaluate_size(fat, 4096, "/tmp"), VE_SUCCESS);
    EXPECT_EQ(evaluate_size(fat, 0, "/tmp"), VE_SIZE_MISSING);
}

}  // namespace
