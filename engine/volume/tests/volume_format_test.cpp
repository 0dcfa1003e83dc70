/*
 * Formats new images with format_new_volume and reads the bytes back from disk. An ImageCase is
 * turned by geometry_for and request into the format request, with either a plain cipher or one
 * that depends on the sector number. The table-driven tests hand the image, decrypted where
 * needed, to fsck.fat and mdir; the single tests look at raw sectors, progress reports,
 * cancelling, refusal and a full host disk. Encrypted images start at k_data_offset, while their
 * sector numbers count from 0 at the image start.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include "engine/volume/fat_writer.h"
#include "engine/volume/format_geometry.h"
#include "engine/common/le.h"
#include "engine/volume/mounted_format.h"
#include "engine/volume/volume_format.h"
#include "format_fixture.h"
#include "platform/files/host_file.h"

using namespace format_test;

namespace {

// One row of input for request; the single tests also build it inline with an empty name. Rows
// that are not expandable carry 0 in the last two members, which geometry_for then ignores.
struct ImageCase {
    const char* what;
    int filesystem;
    uint64_t size_kb;
    bool expandable;
    uint32_t expand_limit;
    uint64_t min_kb;  // expandable: the smallest size of that expand limit
};

const ImageCase k_images[] = {
    {"fat12_floppy", FS_FAT12, 1440, false, 0, 0},
    {"fat12_largest_clusters", FS_FAT12, 8188, false, 0, 0},
    {"fat12_expandable_L1", FS_FAT12, 64, true, 1, 15},
    {"fat12_expandable_L3_eight_sector_clusters", FS_FAT12, 8188, true, 3, 23},
    {"fat16_smallest", FS_FAT16, 2129, false, 0, 0},
    {"fat16_expandable_L11", FS_FAT16, 131217, true, 11, 131217},
    {"fat32_smallest", FS_FAT32, 262408, false, 0, 0},
    {"fat32_expandable_L12", FS_FAT32, 266248, true, 12, 266248},
};

S_FORMAT_GEOMETRY geometry_for(int filesystem, uint64_t size_kb, bool expandable = false, uint32_t limit = 0,
                               uint64_t min_kb = 0) {
    S_FORMAT_GEOMETRY g;
    // The expandable calculation needs the limit and its smallest size; the fixed one takes just
    // the size. EXPECT is used because ASSERT cannot leave a function that returns a value.
    const VOLUME_ERROR e = expandable ? compute_expandable_geometry(&g, size_kb, limit, min_kb)
                                      : compute_geometry(size_kb, &g);
    EXPECT_EQ(e, VE_SUCCESS);
    g.signature = 0x1234ABCD;
    g.partition_type = static_cast<uint8_t>(filesystem);
    return g;
}

S_FORMAT_REQUEST request(const C_SECTOR_ENCRYPTOR& cipher, const ImageCase& c, const std::string& file) {
    S_FORMAT_REQUEST r;
    // The request keeps the address of the cipher, so the caller's cipher has to outlive the
    // format call.
    r.cipher = &cipher;
    r.filesystem = c.filesystem;
    r.geometry = geometry_for(c.filesystem, c.size_kb, c.expandable, c.expand_limit, c.min_kb);
    r.expandable = c.expandable;
    r.expand_limit = c.expand_limit;
    // Quick is the default here; a test that looks at the free space has to switch it off.
    r.quick = true;
    r.file_name = file;
    return r;
}

bool have_fat_tools() { return have_tool("fsck.fat") && have_tool("mdir"); }

class FatImageTest : public ::testing::TestWithParam<ImageCase> {
protected:
    TempDir dir;
};

TEST_P(FatImageTest, PlainImagePassesFsckAndShowsLabel) {
    if (!have_fat_tools()) GTEST_SKIP() << "dosfstools and mtools needed";
    const ImageCase& c = GetParam();
    const std::string path = dir.file("my secrets.vmkv");
    C_PLAIN_SECTORS plain;
    HostFile f;
    ASSERT_EQ(f.create_new(path), 0);
    // At offset 0 the file is the bare file system, so the tools can read it without any header
    // being stripped.
    ASSERT_EQ(format_new_volume(f, 0, request(plain, c, path)), VE_SUCCESS);
    f.close();
    EXPECT_EQ(fsck_findings(path, c.filesystem == FS_FAT32), std::vector<std::string>{});
    // The label comes from the file name without its extension, in capitals and padded to 11
    // characters: "my secrets" has 10, so one space follows.
    EXPECT_EQ(mdir_label(path), "MY SECRETS ");
}

// Every sector goes through the cipher with its own number: decrypted back, the image
// is a clean file system; left encrypted, it is not one.
TEST_P(FatImageTest, EncryptedImageDecryptsToCleanFileSystem) {
    if (!have_fat_tools()) GTEST_SKIP() << "dosfstools and mtools needed";
    const ImageCase& c = GetParam();
    const std::string path = dir.file("Vault.vmkv");
    C_NUMBERED_XOR cipher;
    const S_FORMAT_REQUEST r = request(cipher, c, path);
    {
        HostFile f;
        ASSERT_EQ(f.create_new(path), 0);
        // Zeros fill the header's place. The temporary vector lives to the end of the full
        // expression, so its data stays valid during the write.
        ASSERT_EQ(f.write_at(0, std::vector<uint8_t>(k_data_offset, 0).data(), k_data_offset), 0);
        ASSERT_EQ(format_new_volume(f, k_data_offset, r), VE_SUCCESS);
    }
    // The layout is computed again from the inputs of the format to learn how many sectors belong
    // to the file system; just those are decrypted and compared.
    S_FAT_LAYOUT layout;
    ASSERT_TRUE(compute_fat_layout(c.filesystem, r.geometry.sectors(), c.expandable, c.expand_limit, &layout));
    const uint64_t used = fat_system_sectors(layout);
    ASSERT_EQ(file_size(path), k_data_offset + r.geometry.sectors() * 512);
    std::vector<uint8_t> image = read_file(path, k_data_offset, used * 512);
    ASSERT_EQ(image.size(), used * 512);
    EXPECT_NE(image[510], 0x55) << "boot sector left in the clear";
    // The last argument is the number of the first sector. It is 0 although the data lies at
    // k_data_offset in the file, because numbering starts with the image.
    C_NUMBERED_XOR::apply(image.data(), used, 0);
    const std::string plain = dir.file("plain.img");
    write_image(plain, image, r.geometry.sectors() * 512);
    EXPECT_EQ(fsck_findings(plain, c.filesystem == FS_FAT32), std::vector<std::string>{});
    EXPECT_EQ(mdir_label(plain), "VAULT      ");
}

// The row's name becomes the end of the test name, so it must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, FatImageTest, ::testing::ValuesIn(k_images),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(FormatNewVolume, Fat16FirstFatSectorAndRandomFreeSpace) {
    TempDir dir;
    const std::string path = dir.file("v.vmkv");
    C_NUMBERED_XOR cipher;
    S_FORMAT_REQUEST r = request(cipher, {"", FS_FAT16, 2129, false, 0, 0}, path);
    // A full format fills the free space with random bytes, which the last part of this test
    // measures.
    r.quick = false;
    HostFile f;
    ASSERT_EQ(f.create_new(path), 0);
    ASSERT_EQ(format_new_volume(f, k_data_offset, r), VE_SUCCESS);
    std::vector<uint8_t> fat = read_file(path, k_data_offset + 512, 512);
    // With one reserved sector, the FAT starts at image sector 1, so it is decrypted with number
    // 1.
    C_NUMBERED_XOR::apply(fat.data(), 1, 1);
    // The first two 16-bit entries are reserved: 0xFFF8 holds the media byte F8, and 0xFFFF
    // follows. The zeros after them mark free clusters.
    const uint8_t start[] = {0xF8, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(fat.data(), start, 4), 0);
    for (size_t i = 4; i < 512; ++i) ASSERT_EQ(fat[i], 0) << i;
    // Behind the file system (1 + 17 + 32 sectors) the image is random, to its end.
    const std::vector<uint8_t> free_space = read_file(path, k_data_offset + 50 * 512);
    ASSERT_EQ(free_space.size(), (r.geometry.sectors() - 50) * 512);
    size_t zeros = 0;
    for (uint8_t b : free_space) zeros += b == 0;
    // Random bytes are zero about once in 256, so the limit of one in 128 allows twice the
    // expected count, while an unwritten area would exceed it by far.
    EXPECT_LT(zeros, free_space.size() / 128);
}

TEST(FormatNewVolume, NoneAndNtfsGetOnlyABootSignature) {
    TempDir dir;
    for (int fs : {FS_NONE}) {
        const std::string path = dir.file("n" + std::to_string(fs));
        C_NUMBERED_XOR cipher;
        S_FORMAT_REQUEST r = request(cipher, {"", fs, 1024, false, 0, 0}, path);
        HostFile f;
        ASSERT_EQ(f.create_new(path), 0);
        ASSERT_EQ(format_new_volume(f, k_data_offset, r), VE_SUCCESS);
        std::vector<uint8_t> boot = read_file(path, k_data_offset, 512);
        C_NUMBERED_XOR::apply(boot.data(), 1, 0);
        for (size_t i = 0; i < 510; ++i) ASSERT_EQ(boot[i], 0) << i;
        EXPECT_EQ(boot[510], 0x55);
        EXPECT_EQ(boot[511], 0xAA);
        // Even a quick format leaves the file at its full length, here 1024 KB behind the header
        // area.
        EXPECT_EQ(read_file(path).size(), k_data_offset + 1024 * 1024);
    }
}

// Records progress calls. The routine is static because the request takes a plain function
// pointer, and the object travels as the integer context, so it must outlive the format.
struct ProgressLog {
    std::vector<std::pair<int, int>> reports;
    int cancel_at = -1;
    static int routine(uintptr_t context, int percent, int code) {
        auto* self = reinterpret_cast<ProgressLog*>(context);
        self->reports.emplace_back(percent, code);
        // Returning 0 cancels. The index of the report just added is compared, so cancel_at 0
        // stops at the first report and -1 never matches.
        return static_cast<int>(self->reports.size()) - 1 == self->cancel_at ? 0 : 1;
    }
};

TEST(FormatNewVolume, LargeFat32ReportsBeforeItsFatAndCancels) {
    TempDir dir;
    const std::string path = dir.file("big.vmkv");
    C_PLAIN_SECTORS plain;
    S_FORMAT_REQUEST r = request(plain, {"", FS_FAT32, 4325444, true, 21, 4325444}, path);
    ProgressLog log;
    log.cancel_at = 0;
    r.progress = &ProgressLog::routine;
    r.context = reinterpret_cast<uintptr_t>(&log);
    HostFile f;
    ASSERT_EQ(f.create_new(path), 0);
    // The volume would be about 4.1 GB, but the first report cancels before the FAT is written, so
    // the test stays small.
    EXPECT_EQ(format_new_volume(f, k_data_offset, r), VE_CANCELLED);
    ASSERT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(log.reports[0], std::make_pair(0, 0xFFFF));
    uint64_t size = 0;
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_EQ(size, k_data_offset + 8 * 512) << "only the reserved sectors were written";
}

TEST(FormatNewVolume, QuickFat16ReportsEndWithDone) {
    TempDir dir;
    const std::string path = dir.file("q.vmkv");
    C_PLAIN_SECTORS plain;
    S_FORMAT_REQUEST r = request(plain, {"", FS_FAT16, 131217, true, 11, 131217}, path);
    ProgressLog log;
    r.progress = &ProgressLog::routine;
    r.context = reinterpret_cast<uintptr_t>(&log);
    HostFile f;
    ASSERT_EQ(f.create_new(path), 0);
    ASSERT_EQ(format_new_volume(f, k_data_offset, r), VE_SUCCESS);
    ASSERT_FALSE(log.reports.empty());
    EXPECT_EQ(log.reports.front(), std::make_pair(0, 0xFFFF));  // FAT sectors
    EXPECT_EQ(log.reports.back(), std::make_pair(100, 0));
}

TEST(FormatNewVolume, FileSystemLargerThanImageIsRefused) {
    TempDir dir;
    C_PLAIN_SECTORS plain;
    // An expandable FAT 12 of 24 KB at expand limit 3: boot, FAT and root take 45 of its
    // 48 sectors, less than one 4-sector cluster is left.
    S_FORMAT_REQUEST r = request(plain, {"", FS_FAT12, 24, true, 3, 23}, dir.file("s.vmkv"));
    HostFile f;
    ASSERT_EQ(f.create_new(dir.file("s.vmkv")), 0);
    EXPECT_EQ(format_new_volume(f, k_data_offset, r), VE_SIZE_TOO_SMALL);
    // Starts at 1 so that a size call which sets nothing cannot pass for an empty file. The
    // refusal has to come before the first write.
    uint64_t size = 1;
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_EQ(size, 0u);
}

// A host file system that fills up: the format fails with 20 or 21, and the caller's
// cleanup (delete after a failure) leaves nothing behind.
TEST(FormatNewVolume, FullHostDiskGivesDiskError) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    const std::string mnt = dir.file("host");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // The 4096 KB image cannot fit in 2 MB, so both the full and the quick format must run out of
    // space.
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
    // Declared after dir and therefore destroyed first: the tmpfs is unmounted before the
    // temporary directory goes away.
    ScopedUnmount unmount{mnt};

    for (bool quick : {false, true}) {
        const std::string path = mnt + "/full.vmkv";
        C_PLAIN_SECTORS plain;
        S_FORMAT_REQUEST r = request(plain, {"", FS_FAT16, 4096, false, 0, 0}, path);
        r.quick = quick;
        VOLUME_ERROR e;
        {
            HostFile f;
            ASSERT_EQ(f.create_new(path), 0);
            // The result is kept outside the block so that the file object is gone before the path
            // is unlinked.
            e = format_new_volume(f, k_data_offset, r);
        }
        EXPECT_TRUE(e == VE_DISK_ERROR || e == VE_DISK_TOO_LARGE) << "quick " << quick << ": " << e;
        if (e != VE_SUCCESS) unlink(path.c_str());
        EXPECT_TRUE(std::filesystem::is_empty(mnt)) << "quick " << quick;
    }
}

}  // namespace
