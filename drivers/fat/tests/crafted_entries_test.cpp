// Entries someone else put on a volume to make a delete or a write through the drive land
// in another file: names that only look like "." and "..", and a folder whose first
// cluster is a file's. The server shows them, so the check before a writable mount walks
// their chains as well; the drive is served read-only, names what it found, and nothing
// done through it changes the image.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;

struct S_CRAFTED {
    const char* what;
    const char* short_name;  // 11 bytes
    uint8_t attr;
    const char* long_name;  // or null
    const char* shown;      // its name in the drive folder
    std::vector<std::string> commands;  // run in the drive folder; each must fail
};

// mkfs.fat's 20 MiB FAT16 with KEEP.TXT written by mtools, and after its entry the crafted
// entry (with its long name before it) that starts at KEEP.TXT's first cluster.
std::string crafted_image(const C_TEMP_DIR& tmp, const S_CRAFTED& c, const std::string& keep)
{
    const std::string img = tmp / "crafted.img";
    make_image(img, 20480, "-F 16");
    write_file(tmp / "keep", keep);
    EXPECT_EQ(run("mcopy -i " + quote(img) + " " + quote(tmp / "keep") + " ::/KEEP.TXT").status, 0);
    std::string bytes = read_file(img);
    const size_t keep_at = find_root_entry(bytes, "KEEP    TXT");
    size_t at = free_root_entry(bytes, keep_at);
    U_FAT_SHORT_NAME name;
    std::memcpy(name.data(), c.short_name, 11);
    if (c.long_name != nullptr) {
        std::u16string u;
        EXPECT_TRUE(fat_utf8_to_utf16(c.long_name, u));
        for (const auto& slot : fat_long_entries(u, fat_short_checksum(name))) {
            bytes.replace(at, 32, reinterpret_cast<const char*>(slot.data()), 32);
            at += 32;
        }
    }
    bytes.replace(at, 32, bytes, keep_at, 32);
    bytes.replace(at, 11, c.short_name, 11);
    bytes[at + fat_dirent::attr] = static_cast<char>(c.attr);
    if (c.attr & fat_dirent::attr_directory)
        fat_put32(reinterpret_cast<uint8_t*>(&bytes[at + fat_dirent::file_size]), 0);
    write_image(img, bytes);
    return img;
}

}  // namespace

TEST(FatCraftedEntries, LookalikeDotEntriesOnAFilesClustersKeepTheDriveReadOnly)
{
    // Bytes a folder over this file lists as entries (an 'a' attribute is no volume label).
    const std::string keep(5000, 'a');
    const S_CRAFTED cases[] = {
        {"a file \"..EVIL.TXT\" with the long name evil.txt", "..EVIL  TXT", fat_dirent::attr_archive, "evil.txt",
         "evil.txt", {"rm evil.txt", "echo more >> evil.txt", "truncate -s 0 evil.txt"}},
        {"a file \". EVIL.TXT\"", ". EVIL  TXT", fat_dirent::attr_archive, nullptr, ". EVIL.TXT",
         {"rm '. EVIL.TXT'"}},
        {"a folder \"..DIR\"", "..DIR      ", fat_dirent::attr_directory, nullptr, "..DIR",
         {"touch ..DIR/new", "mkdir ..DIR/sub", "rm -rf ..DIR/*", "rmdir ..DIR"}},
    };
    for (const S_CRAFTED& c : cases) {
        SCOPED_TRACE(c.what);
        C_TEMP_DIR tmp;
        const std::string img = crafted_image(tmp, c, keep), mnt = tmp / "mnt";
        const std::string before = read_file(img);
        ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
        {
            C_DRIVE drive;
            std::string out;
            ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
            EXPECT_NE(out.find("damaged cluster chains"), std::string::npos) << out;
            EXPECT_NE(out.find("/KEEP.TXT and /" + std::string(c.shown) + " share cluster"), std::string::npos)
                << out;
            struct stat st {};
            EXPECT_EQ(::lstat((mnt + "/" + c.shown).c_str(), &st), 0) << "the entry is shown";
            for (const std::string& command : c.commands) {
                const S_RUN r = run("cd " + quote(mnt) + " && " + command);
                EXPECT_NE(r.status, 0) << command << " answered 0";
            }
            EXPECT_TRUE(read_file(mnt + "/KEEP.TXT") == keep) << "KEEP.TXT reads otherwise";
            EXPECT_EQ(drive.stop(), 0);
        }
        EXPECT_TRUE(read_file(img) == before) << "the image changed";
        EXPECT_TRUE(mtools_read(img, "/KEEP.TXT") == keep) << "KEEP.TXT changed";
    }
}
