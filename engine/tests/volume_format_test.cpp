/*
 * Creates FAT 12, 16 and 32 images and has external tools judge them. Each table row becomes a
 * geometry, the geometry goes into a format request, and format_new_volume writes the image to a
 * temporary file that fsck.fat and mdir then read.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/fat_writer.h"
#include "engine/format_geometry.h"
#include "engine/mounted_format.h"
#include "engine/volume_format.h"
#include "format_fixture.h"
#include "platform/host_file.h"

using namespace format_test;

namespace {

struct ImageCase {
    const char* what;
    int filesystem;
    uint64_t size_kb;
    bool expandable;
    uint32_t expand_limit;
    uint64_t min_kb;  // expandable: the smallest size of that expand limit
    const char* fsck_type;
};

// Rows that are not expandable leave the limit and the minimum at 0; geometry_for does not use
// them there.
const ImageCase k_images[] = {
    {"fat12 floppy", FS_FAT12, 1440, false, 0, 0, "FAT12"},
    {"fat12 largest clusters", FS_FAT12, 8188, false, 0, 0, "FAT12"},
    {"fat12 expandable L1", FS_FAT12, 64, true, 1, 15, "FAT12"},
    {"fat12 expandable L3 eight-sector clusters", FS_FAT12, 8188, true, 3, 23, "FAT12"},
    {"fat16 smallest", FS_FAT16, 2129, false, 0, 0, "FAT16"},
    {"fat16 expandable L11", FS_FAT16, 131217, true, 11, 131217, "FAT16"},
    {"fat32 smallest", FS_FAT32, 262408, false, 0, 0, "FAT32"},
    {"fat32 expandable L12", FS_FAT32, 266248, true, 12, 266248, "FAT32"},
};

S_FORMAT_GEOMETRY geometry_for(const ImageCase& c) {
    S_FORMAT_GEOMETRY g;
    const VOLUME_ERROR e = c.expandable ? compute_expandable_geometry(&g, c.size_kb, c.expand_limit, c.min_kb)
                                        : compute_geometry(c.size_kb, &g);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning a geometry cannot do. A failed row is recorded and carries on.
    EXPECT_EQ(e, VE_SUCCESS);
    g.signature = 0x1234ABCD;
    return g;
}

class FatImageTest : public ::testing::TestWithParam<ImageCase> {
protected:
    TempDir dir;
};

TEST_P(FatImageTest, PlainImagePassesFsckAndShowsLabel) {
    if (!have_tool("fsck.fat") || !have_tool("mdir")) GTEST_SKIP() << "dosfstools and mtools needed";
    const ImageCase& c = GetParam();
    const std::string path = dir.file("my secrets.vmkv");
    C_PLAIN_SECTORS plain;
    S_FORMAT_REQUEST r;
    // The tools read the file directly as a FAT image, so its sectors must not be encrypted.
    r.cipher = &plain;
    r.filesystem = c.filesystem;
    r.geometry = geometry_for(c);
    r.expandable = c.expandable;
    r.expand_limit = c.expand_limit;
    r.quick = true;
    r.file_name = path;
    HostFile f;
    ASSERT_EQ(f.create_new(path), 0);
    ASSERT_EQ(format_new_volume(f, 0, r), VE_SUCCESS);
    f.close();
    // With -n the check changes nothing, so mdir below sees the image as it was written. The
    // quotes are needed because the file name holds a space.
    const RunResult fsck = run("fsck.fat -n '" + path + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    std::cout << fsck.output;
    const RunResult mdir = run("MTOOLS_SKIP_CHECK=0 mdir -i '" + path + "' ::");
    EXPECT_EQ(mdir.status, 0) << mdir.output;
    // The label derives from the file name: extension dropped, letters in upper case.
    EXPECT_NE(mdir.output.find("Volume in drive : is MY SECRETS"), std::string::npos) << mdir.output;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatImageTest, ::testing::ValuesIn(k_images));

}  // namespace
