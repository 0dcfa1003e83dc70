// The engine on images made by mkfs.fat, checked with fsck.fat and mtools: files both
// ways, names, times, the clean bit, a full volume, the size limit, rename and unlink.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;

// The same seed gives the same bytes on every run, so a test can rebuild the expected data from
// its seed instead of keeping a copy.
std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// The table crosses FAT width, cluster size, sector size and number of FAT copies. Cluster bytes
// are sectors per cluster times sector size: -s 64 with 512-byte sectors is 32 KiB, and -S 4096 -s
// 1 is 4 KiB in a single sector. The name becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores.
const S_FORMAT formats[] = {
    {"fat12_512b", 2000, "-F 12 -s 1"},
    {"fat12_4k", 8192, "-F 12 -s 8"},
    {"fat16_2k", 32768, "-F 16 -s 4"},
    {"fat16_32k_one_fat", 262144, "-F 16 -s 64 -f 1"},
    {"fat16_4k_sectors", 262144, "-F 16 -S 4096 -s 1"},
    {"fat32_512b", 40960, "-F 32 -s 1"},
    {"fat32_4k", 307200, "-F 32 -s 8"},
    {"fat32_4k_sectors", 307200, "-F 32 -S 4096 -s 1"},
};

class FatFormats : public ::testing::TestWithParam<S_FORMAT> {};

// Data goes both ways: mtools writes and the volume reads, then the volume writes and mtools
// reads. The map of path to content named ours follows each change made to the volume, and is
// compared three times: while mounted, through mtools, and after a fresh mount.
TEST_P(FatFormats, FilesRoundTripWithOutsideTools)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, GetParam().kib, GetParam().args);
    // Put by mtools, read by us.
    std::string theirs_big = random_bytes(300000, 1), theirs_small = "hello from mtools\n";
    write_file(tmp / "big.bin", theirs_big);
    write_file(tmp / "small.txt", theirs_small);
    // The && chain stops at the first command that fails, so this one status covers the new folder
    // and both copies.
    ASSERT_EQ(run("mmd -i " + quote(img) + " ::/their_dir && mcopy -i " + quote(img) + " " + quote(tmp / "big.bin") +
                  " ::/their_dir/Big.Bin && mcopy -i " + quote(img) + " " + quote(tmp / "small.txt") +
                  " '::/A rather long name.txt'")
                  .status,
              0);

    auto m = mount_image(img);
    ASSERT_TRUE(m);
    C_FAT_VOLUME& v = *m->volume;
    uint32_t cb = v.geometry().cluster_bytes;
    // Both paths are spelt in another case than mtools stored them in, so these reads also check
    // that lookup ignores case.
    EXPECT_EQ(volume_read(v, "/their_dir/big.bin"), theirs_big);
    EXPECT_EQ(volume_read(v, "/a rather long NAME.txt"), theirs_small);

    // Written by us in every shape the chain code cares about.
    std::map<std::string, std::string> ours;
    // The sizes sit around the cluster boundary: an empty file, one byte, one byte short of a
    // cluster, exactly one, one byte into a second, and 3 * cb + 17, which takes four. With
    // 512-byte clusters the last size makes a chain of 391.
    const size_t sizes[] = {0, 1, cb - 1, cb, cb + 1, 3 * cb + 17, 200000};
    S_FAT_ATTR a;
    ASSERT_EQ(v.mkdir(C_FAT_VOLUME::root_ino, "Sub Folder", 0755, a), 0);
    ASSERT_EQ(v.mkdir(a.ino, "deeper", 0755, a), 0);
    int k = 0;
    for (size_t n : sizes) {
        // Odd k goes two folders down, even k to the root. The renames and the unlink below count
        // on this: files 0, 2 and 4 are in the root, holding 0, cb - 1 and cb + 1 bytes.
        std::string path = (k % 2 ? "/Sub Folder/deeper/file " : "/file ") + std::to_string(k) + ".dat";
        ours[path] = random_bytes(n, 100 + k);
        make_file(v, path, ours[path]);
        ++k;
    }
    // A write past the end leaves zeros in the gap; writes at odd offsets keep the rest.
    std::string sparse(70000, '\0');
    // The file starts empty, so the write at 65000 makes it 70000 bytes long and bytes 0 to 64999
    // have to read as zeros.
    uint64_t ino = make_file(v, "/sparse", "");
    ASSERT_EQ(v.write(ino, 65000, 5000, random_bytes(5000, 7).data()), 5000);
    sparse.replace(65000, 5000, random_bytes(5000, 7));
    // This lands inside the gap: bytes 3 to 12 change, while 0 to 2 and 13 onwards must stay zero.
    ASSERT_EQ(v.write(ino, 3, 10, "0123456789"), 10);
    sparse.replace(3, 10, "0123456789");
    ours["/sparse"] = sparse;
    // Shrink then grow: the regrown part reads as zeros.
    ino = make_file(v, "/regrown", random_bytes(5 * cb, 9));
    S_FAT_SETATTR c;
    c.set_size = true;
    // The cut falls inside the first cluster. With 512-byte clusters the size goes from 2560 to
    // 257 and then up to 2048, so bytes 257 to 511 lie in a cluster that still held the old random
    // data. They have to be cleared, or that data would show again in the regrown file.
    c.size = cb / 2 + 1;
    ASSERT_EQ(v.setattr(ino, c, a), 0);
    c.size = 4 * cb;
    ASSERT_EQ(v.setattr(ino, c, a), 0);
    ours["/regrown"] = random_bytes(5 * cb, 9).substr(0, cb / 2 + 1) + std::string(4 * cb - (cb / 2 + 1), '\0');
    // Moved across folders and deleted.
    ASSERT_EQ(v.rename(C_FAT_VOLUME::root_ino, "file 0.dat", C_FAT_VOLUME::root_ino, "moved-empty", 0), 0);
    ours["/moved-empty"] = ours["/file 0.dat"];
    ours.erase("/file 0.dat");
    S_FAT_ATTR sub;
    ASSERT_EQ(v.lookup_path("/Sub Folder", sub), 0);
    // This move changes both folder and name, so the entry has to leave the root and appear in the
    // subfolder with the same data behind it.
    ASSERT_EQ(v.rename(C_FAT_VOLUME::root_ino, "file 2.dat", sub.ino, "from root.dat", 0), 0);
    ours["/Sub Folder/from root.dat"] = ours["/file 2.dat"];
    ours.erase("/file 2.dat");
    ASSERT_EQ(v.unlink(C_FAT_VOLUME::root_ino, "file 4.dat"), 0);
    ours.erase("/file 4.dat");

    for (const auto& [path, data] : ours)
        EXPECT_EQ(volume_read(v, path), data) << path;
    // The volume is unmounted before the outside tools look at the image. While it is mounted the
    // clean bit is off, which fsck.fat would remark on.
    m.reset();

    EXPECT_EQ(fsck_remarks(img), "");
    for (const auto& [path, data] : ours)
        EXPECT_EQ(mtools_read(img, path), data) << path;
    EXPECT_EQ(mtools_read(img, "/their_dir/Big.Bin"), theirs_big);

    // A new mount starts with nothing in memory, so these reads show what really reached the
    // image.
    m = mount_image(img);
    ASSERT_TRUE(m);
    for (const auto& [path, data] : ours)
        EXPECT_EQ(volume_read(*m->volume, path), data) << path;
}

// The lambda names each case after its format, so a failure reads as .../fat12_512b rather than as
// a bare index.
INSTANTIATE_TEST_SUITE_P(Images, FatFormats, ::testing::ValuesIn(formats),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw FAT entries 0 and 1 of every copy.
std::vector<std::string> reserved_entries(const std::string& img, size_t length)
{
    std::string all = read_file(img);
    auto bps = fat_get16(reinterpret_cast<const uint8_t*>(&all[11]));
    auto reserved = fat_get16(reinterpret_cast<const uint8_t*>(&all[14]));
    uint8_t fats = static_cast<uint8_t>(all[16]);
    // The 16-bit FAT size is zero on FAT32, where the 32-bit field at offset 36 holds it instead.
    uint32_t fat_size = fat_get16(reinterpret_cast<const uint8_t*>(&all[22]));
    if (fat_size == 0)
        fat_size = fat_get32(reinterpret_cast<const uint8_t*>(&all[36]));
    std::vector<std::string> r;
    // Copy i starts i whole FATs after the reserved sectors. With 4 reserved sectors of 512 bytes
    // and 32 sectors per FAT, copy 1 starts at (4 + 32) * 512 = 18432.
    for (uint32_t i = 0; i < fats; ++i)
        r.push_back(all.substr((reserved + static_cast<size_t>(i) * fat_size) * bps, length));
    return r;
}

// The reserved entries are taken before, during and after a writable mount. During it, each FAT
// copy must differ from before by the clean bit alone; after it, the entries must match the first
// reading byte for byte.
TEST(FatVolume, CleanBitIsTheOnlyReservedBitThatChanges)
{
    struct S_CASE {
        const char* args;
        uint64_t kib;
        size_t length;  // of entries 0 and 1
        // Counted from the start of entry 0, as it indexes the string that holds both entries. On
        // FAT16 entry 1 is bytes 2 and 3, and its top bit is 0x80 of byte 3. On FAT32 it is bytes
        // 4 to 7, and bit 27 is 0x08 of byte 7.
        size_t byte;    // byte of entry 1 that holds the clean bit
        uint8_t bit;
    } cases[] = {{"-F 16 -s 4", 32768, 4, 3, 0x80}, {"-F 32 -s 1", 40960, 8, 7, 0x08}};
    for (const auto& c : cases) {
        C_TEMP_DIR tmp;
        std::string img = tmp / "v.img";
        make_image(img, c.kib, c.args);
        auto before = reserved_entries(img, c.length);
        ASSERT_EQ(before.size(), 2u);
        {
            auto m = mount_image(img);
            ASSERT_TRUE(m);
            // Nothing has been written through the volume yet, so the mount itself must already
            // have cleared the bit on the disk, in both copies.
            auto during = reserved_entries(img, c.length);
            for (size_t i = 0; i < during.size(); ++i) {
                std::string expect = before[i];
                expect[c.byte] = static_cast<char>(expect[c.byte] & ~c.bit);
                EXPECT_EQ(during[i], expect) << c.args << " copy " << i;
            }
            // A second, read-only device on the same image sees what another program would see
            // while the volume is in use.
            C_FAT_FILE_DEVICE probe;
            ASSERT_EQ(probe.open(img, true), 0);
            EXPECT_TRUE(C_FAT_VOLUME::fat_volume_is_dirty(probe)) << c.args;
            // A real change to the FAT is made, so the comparison after the unmount also shows
            // that allocating clusters leaves entries 0 and 1 alone.
            make_file(*m->volume, "/x", "x");
        }
        EXPECT_EQ(reserved_entries(img, c.length), before) << c.args;
        C_FAT_FILE_DEVICE probe;
        ASSERT_EQ(probe.open(img, true), 0);
        EXPECT_FALSE(C_FAT_VOLUME::fat_volume_is_dirty(probe)) << c.args;
        EXPECT_EQ(fsck_remarks(img), "");
    }
}

TEST(FatVolume, ReadOnlyMountWritesNothing)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, 32768, "-F 16");
    std::string before = read_file(img);
    {
        auto m = mount_image(img, true);
        ASSERT_TRUE(m);
        S_FAT_ATTR a;
        EXPECT_EQ(m->volume->create(C_FAT_VOLUME::root_ino, "x", 0644, a), -EROFS);
        EXPECT_EQ(m->volume->mkdir(C_FAT_VOLUME::root_ino, "x", 0755, a), -EROFS);
    }
    // The whole image is compared, so even the clean bit must not have been touched by the mount.
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 32 MiB strings.
    EXPECT_TRUE(read_file(img) == before);
}

// The short entries of the FAT16 root folder, in order, with the long-name flag of
// the entry before each.
struct S_RAW_ENTRY {
    std::string short_name;
    // Byte 12 of the entry: 0x08 shows the base in lower case and 0x10 the extension, so
    // readme.txt has 0x18.
    uint8_t nt_flags;
    // True when the slot directly before holds a part of a long name.
    bool after_long;
};
// Reads the image without the driver, so a mistake shared by its reading and writing code cannot
// hide. It suits a fixed root folder: on FAT32 the 16-bit FAT size and the root entry count used
// here are both zero.
std::vector<S_RAW_ENTRY> raw_root(const std::string& img)
{
    std::string all = read_file(img);
    auto* b = reinterpret_cast<const uint8_t*>(all.data());
    uint32_t bps = fat_get16(b + 11), reserved = fat_get16(b + 14), fats = b[16], entries = fat_get16(b + 17),
             fat_size = fat_get16(b + 22);
    size_t root = (reserved + static_cast<size_t>(fats) * fat_size) * bps;
    std::vector<S_RAW_ENTRY> r;
    bool prev_long = false;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = b + root + i * 32;
        // A first byte of zero marks the end of the folder: no later slot is in use.
        if (e[0] == 0)
            break;
        // A deleted slot breaks the run, so a long entry before it is not credited to the short
        // entry after it.
        if (e[0] == 0xE5) {
            prev_long = false;
            continue;
        }
        // This has to come before the volume label test below, because 0x0F contains the label bit
        // 0x08.
        if (e[11] == 0x0F) {
            prev_long = true;
            continue;
        }
        if ((e[11] & 0x08) == 0)
            r.push_back({std::string(reinterpret_cast<const char*>(e), 11), e[12], prev_long});
        prev_long = false;
    }
    return r;
}

// Names are made through the driver, then checked on four levels: the raw root entries, fsck.fat,
// the mtools listing and reads, and a fresh mount. Each file from the table holds its own name as
// content, so a read shows which file was reached.
TEST(FatVolume, NamesAsWindowsStoresThem)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, 32768, "-F 16 -n LABEL");
    // Order matters in this table: the two long file names share the basis LONGFI, and the one
    // made first takes ~1.
    struct S_CASE {
        const char* name;
        const char* short_name;
        uint8_t flags;
        bool with_long;
    } cases[] = {
        {"readme.txt", "README  TXT", 0x18, false},
        {"NOTES.TXT", "NOTES   TXT", 0x00, false},
        {"upper.TXT", "UPPER   TXT", 0x08, false},
        {"Mixed.Txt", "MIXED   TXT", 0x00, true},
        {"long file name.txt", "LONGFI~1TXT", 0x00, true},
        {"long file number two.txt", "LONGFI~2TXT", 0x00, true},
        {"caf\xc3\xa9 cr\xc3\xa8me.txt", "CAF_CR~1TXT", 0x00, true},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.doc", "___~1   DOC", 0x00, true},
    };
    {
        auto m = mount_image(img);
        ASSERT_TRUE(m);
        C_FAT_VOLUME& v = *m->volume;
        for (const auto& c : cases)
            make_file(v, std::string("/") + c.name, c.name);
        // Eleven more clashes on one basis: ~1..~9, then a wider number.
        for (int i = 0; i < 11; ++i)
            make_file(v, "/clashing name " + std::to_string(i) + ".txt", "");
        // Names that differ only in case are one file.
        S_FAT_ATTR a, b;
        ASSERT_EQ(v.lookup(C_FAT_VOLUME::root_ino, "README.TXT", a), 0);
        ASSERT_EQ(v.lookup(C_FAT_VOLUME::root_ino, "ReadMe.txt", b), 0);
        EXPECT_EQ(a.ino, b.ino);
        ASSERT_EQ(v.lookup(C_FAT_VOLUME::root_ino, "CAF\xc3\x89 CR\xc3\x88ME.TXT", b), 0);
        // The spelling differs from readme.txt, but the folded name is the same, so create must
        // see it as taken.
        EXPECT_EQ(v.create(C_FAT_VOLUME::root_ino, "Readme.TXT", 0644, b), -EEXIST);
        // Names Windows refuses.
        for (const char* bad : {"a:b", "q?", "star*", "pipe|", "lt<", "gt>", "quote\"", "back\\slash", "dot.",
                                "space ", "ctl\x01"}) {
            EXPECT_EQ(v.create(C_FAT_VOLUME::root_ino, bad, 0644, b), -EINVAL) << bad;
            EXPECT_EQ(v.mkdir(C_FAT_VOLUME::root_ino, bad, 0755, b), -EINVAL) << bad;
            // The source exists, so the refusal is due to the new name. It must also stay where it
            // is: mtools reads readme.txt again below.
            EXPECT_EQ(v.rename(C_FAT_VOLUME::root_ino, "readme.txt", C_FAT_VOLUME::root_ino, bad, 0), -EINVAL) << bad;
        }
        EXPECT_EQ(v.create(C_FAT_VOLUME::root_ino, std::string(256, 'n'), 0644, b), -ENAMETOOLONG);
        EXPECT_EQ(v.create(C_FAT_VOLUME::root_ino, std::string(255, 'n'), 0644, b), 0);
        // A name of 255 units with two-byte characters still fits.
        std::string wide;
        // These are 510 bytes of UTF-8 but 255 UTF-16 units. The limit counts units, so a check on
        // the byte length would refuse the name wrongly.
        for (int i = 0; i < 255; ++i)
            wide += "\xc3\xa9";
        EXPECT_EQ(v.create(C_FAT_VOLUME::root_ino, wide, 0644, b), 0);
    }
    EXPECT_EQ(fsck_remarks(img), "");
    auto raw = raw_root(img);
    for (const auto& c : cases) {
        bool found = false;
        for (const auto& e : raw) {
            if (e.short_name != c.short_name)
                continue;
            found = true;
            EXPECT_EQ(e.nt_flags, c.flags) << c.name;
            EXPECT_EQ(e.after_long, c.with_long) << c.name;
        }
        EXPECT_TRUE(found) << c.name << " as " << c.short_name;
    }
    // Eleven files share one basis. The first nine fit as CLASHI~1 to CLASHI~9; from ten on the
    // tail is a character wider, so the prefix gives one up and the base stays at eight: CLASH~10.
    std::set<std::string> clash;
    for (const auto& e : raw)
        if (e.short_name.rfind("CLASH", 0) == 0)
            clash.insert(e.short_name);
    std::set<std::string> expect_clash = {"CLASHI~1TXT", "CLASHI~2TXT", "CLASHI~3TXT", "CLASHI~4TXT",
                                          "CLASHI~5TXT", "CLASHI~6TXT", "CLASHI~7TXT", "CLASHI~8TXT",
                                          "CLASHI~9TXT", "CLASH~10TXT", "CLASH~11TXT"};
    EXPECT_EQ(clash, expect_clash);
    // mtools sees the short and long names and reads by either.
    std::string listing = mdir(img, "/");
    EXPECT_NE(listing.find("LONGFI~1 TXT"), std::string::npos) << listing;
    EXPECT_NE(listing.find("long file name.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("LONGFI~2 TXT"), std::string::npos) << listing;
    // The content tells which file the short name leads to: ~2 has to belong to the second long
    // name.
    EXPECT_EQ(mtools_read(img, "/LONGFI~2.TXT"), "long file number two.txt");
    EXPECT_EQ(mtools_read(img, "/readme.txt"), "readme.txt");
    EXPECT_EQ(mtools_read(img, "/Mixed.Txt"), "Mixed.Txt");
    EXPECT_EQ(mtools_read(img, "/CAF_CR~1.TXT"), "caf\xc3\xa9 cr\xc3\xa8me.txt");
    // Our own reading after a remount gives back the names as typed.
    auto m = mount_image(img, true);
    ASSERT_TRUE(m);
    std::set<std::string> names;
    m->volume->readdir(C_FAT_VOLUME::root_ino, 0, [&](const std::string& n, const S_FAT_ATTR&, uint64_t) {
        names.insert(n);
        return true;
    });
    for (const auto& c : cases)
        EXPECT_EQ(names.count(c.name), 1u) << c.name;
    EXPECT_EQ(names.count("LABEL"), 0u);  // the volume label is no file
}

// Formats an instant as local wall-clock time, for comparison with the text mtools prints.
std::string local_minute(time_t t, const char* format)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

TEST(FatVolume, TimesAreLocalAndShownByMtools)
{
    // In a zone equal to UTC, local stamps and UTC stamps would look the same, and the listing
    // could not tell them apart.
    ASSERT_NE(std::getenv("TZ"), nullptr) << "the tests run in a fixed zone other than UTC";
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, 32768, "-F 16");
    // Taken before the file is made, with its partner taken after the unmount. The minute may turn
    // over between the two, so the listing may show either one.
    time_t before = time(nullptr);
    {
        auto m = mount_image(img);
        ASSERT_TRUE(m);
        make_file(*m->volume, "/now.txt", "now");
        uint64_t ino = make_file(*m->volume, "/then.txt", "then");
        struct tm tm {};
        tm.tm_year = 2021 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 15;
        tm.tm_hour = 10;
        tm.tm_min = 20;
        // Leaves it to mktime to decide whether summer time applies on that date.
        tm.tm_isdst = -1;
        S_FAT_SETATTR c;
        c.set_mtime = true;
        c.mtime.tv_sec = mktime(&tm);
        S_FAT_ATTR a;
        ASSERT_EQ(m->volume->setattr(ino, c, a), 0);
        // The time has zero seconds, so FAT's two-second units hold it exactly and equality can be
        // asked for.
        EXPECT_EQ(a.mtime.tv_sec, c.mtime.tv_sec);
    }
    time_t after = time(nullptr);
    std::string listing = mdir(img, "/");
    // mtools pads the base to eight characters and puts a space before the extension, so "now" is
    // followed by six spaces and "then" by five.
    ASSERT_NE(listing.find("now      txt"), std::string::npos) << listing;
    std::string now_line = listing.substr(listing.find("now      txt"), 60);
    bool minute_ok = now_line.find(local_minute(before, "%Y-%m-%d  %k:%M")) != std::string::npos ||
                     now_line.find(local_minute(after, "%Y-%m-%d  %k:%M")) != std::string::npos;
    EXPECT_TRUE(minute_ok) << listing << "\nexpected " << local_minute(before, "%Y-%m-%d  %k:%M");
    ASSERT_NE(listing.find("then     txt"), std::string::npos) << listing;
    EXPECT_NE(listing.substr(listing.find("then     txt"), 60).find("2021-03-15  10:20"), std::string::npos) << listing;
    auto m = mount_image(img, true);
    ASSERT_TRUE(m);
    S_FAT_ATTR a;
    ASSERT_EQ(m->volume->lookup_path("/now.txt", a), 0);
    // The stored time may be rounded down to an even second and the file is made a little after
    // the first reading, so a few seconds either way are allowed.
    EXPECT_LE(std::llabs(a.mtime.tv_sec - before), 3);
    EXPECT_LE(std::llabs(a.crtime.tv_sec - before), 3);
}

// A FAT entry has a read-only flag and no permission bits, so a mode does not come back as given:
// 0444 returns as 0555, and 0600 as 0777.
TEST(FatVolume, ReadOnlyAttributeFollowsMode)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, 32768, "-F 16");
    auto m = mount_image(img);
    ASSERT_TRUE(m);
    S_FAT_ATTR a;
    uint64_t ino = make_file(*m->volume, "/f", "x");
    S_FAT_SETATTR c;
    c.set_mode = true;
    c.mode = 0444;
    ASSERT_EQ(m->volume->setattr(ino, c, a), 0);
    EXPECT_EQ(a.mode & 0777, 0555u);
    EXPECT_TRUE(a.attributes & fat_dirent::attr_read_only);
    // Setting the read-only flag must leave the other attribute bits as they were.
    EXPECT_TRUE(a.attributes & fat_dirent::attr_archive);
    c.mode = 0600;
    ASSERT_EQ(m->volume->setattr(ino, c, a), 0);
    EXPECT_EQ(a.mode & 0777, 0777u);
    ASSERT_EQ(m->volume->mkdir(C_FAT_VOLUME::root_ino, "d", 0555, a), 0);
    EXPECT_EQ(a.mode & 0777, 0555u);
}

TEST(FatVolume, FullVolumeFailsCleanly)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    // Clusters are 1 KiB here, so a 50000-byte file takes 49 of them, and the loop's 100 files
    // come to far more than the volume's 1 MiB.
    make_image(img, 1024, "-F 12 -s 2");
    std::map<std::string, std::string> written;
    {
        auto m = mount_image(img);
        ASSERT_TRUE(m);
        C_FAT_VOLUME& v = *m->volume;
        S_FAT_ATTR a;
        // The files go into a subfolder, which can grow, because the FAT12 root has a fixed number
        // of slots. It also leaves root slots free, so the later mkdir fails for want of a
        // cluster.
        ASSERT_EQ(v.mkdir(C_FAT_VOLUME::root_ino, "d", 0755, a), 0);
        uint64_t dir = a.ino;
        // Result of the latest write; a negative value ends the loop. That is either the error
        // itself, or the -1 set below after a short write.
        ssize_t last = 0;
        for (int i = 0; i < 100 && last >= 0; ++i) {
            std::string name = "file" + std::to_string(i);
            std::string data = random_bytes(50000, static_cast<uint32_t>(i));
            // Creating can fail as well as writing: the folder may need a cluster for more entries
            // when none is left.
            int r = v.create(dir, name, 0644, a);
            if (r != 0) {
                EXPECT_EQ(r, -ENOSPC);
                break;
            }
            last = v.write(a.ino, 0, data.size(), data.data());
            // What was accepted is recorded, not what was asked for. A file whose write failed
            // outright still exists, and is expected to be empty.
            if (last > 0)
                written["/d/" + name] = data.substr(0, static_cast<size_t>(last));
            else
                written["/d/" + name] = "";
            if (last >= 0 && static_cast<size_t>(last) < data.size()) {
                // A short write, then nothing more fits.
                EXPECT_EQ(v.write(a.ino, static_cast<uint64_t>(last), 1, "x"), -ENOSPC);
                last = -1;
            }
        }
        S_FAT_STATFS s;
        ASSERT_EQ(v.statfs(s), 0);
        EXPECT_EQ(s.free_clusters, 0u);
        EXPECT_EQ(v.mkdir(C_FAT_VOLUME::root_ino, "no room", 0755, a), -ENOSPC);
        // Extending by truncate fails whole and leaves the size.
        ASSERT_EQ(v.lookup_path("/d/file0", a), 0);
        S_FAT_SETATTR c;
        c.set_size = true;
        // More than the whole volume holds, so the request cannot be met however much is free.
        c.size = 10000000;
        EXPECT_EQ(v.setattr(a.ino, c, a), -ENOSPC);
        ASSERT_EQ(v.getattr(a.ino, a), 0);
        EXPECT_EQ(a.size, written["/d/file0"].size());
        // Freeing space makes it usable again.
        ASSERT_EQ(v.unlink(dir, "file0"), 0);
        written.erase("/d/file0");
        ASSERT_EQ(v.statfs(s), 0);
        EXPECT_GT(s.free_clusters, 0u);
        // 20000 bytes need 20 clusters, fewer than the 49 that file0 gave back.
        written["/after"] = random_bytes(20000, 99);
        make_file(v, "/after", written["/after"]);
        for (const auto& [p, d] : written)
            EXPECT_EQ(volume_read(v, p), d) << p;
    }
    EXPECT_EQ(fsck_remarks(img), "");
    for (const auto& [p, d] : written)
        EXPECT_EQ(mtools_read(img, p), d) << p;
}

TEST(FatVolume, FilesStopBelowFourGiB)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, 40960, "-F 32 -s 1");
    auto m = mount_image(img);
    ASSERT_TRUE(m);
    C_FAT_VOLUME& v = *m->volume;
    uint64_t ino = make_file(v, "/big", "");
    // The size field has 32 bits, so the largest file is 0xFFFFFFFF bytes. One byte at offset
    // 0xFFFFFFFF would make it 0x100000000, one too many, while the same byte at 0xFFFFFFFE still
    // fits the format.
    EXPECT_EQ(v.write(ino, 0xFFFFFFFFull, 1, "x"), -EFBIG);
    EXPECT_EQ(v.write(ino, 0x100000000ull, 1, "x"), -EFBIG);
    S_FAT_SETATTR c;
    c.set_size = true;
    c.size = 0x100000000ull;
    S_FAT_ATTR a;
    EXPECT_EQ(v.setattr(ino, c, a), -EFBIG);
    // Just below the limit the volume, not the format, is what runs out.
    EXPECT_EQ(v.write(ino, 0xFFFFFFFEull, 1, "x"), -ENOSPC);
    // The range ends at 0x100000010, past the limit, but its first 15 bytes lie below it. The
    // write is therefore cut down rather than refused as too big, and then fails for lack of space
    // on a 40 MiB volume.
    EXPECT_EQ(v.write(ino, 0xFFFFFFF0ull, 32, std::string(32, 'x').data()), -ENOSPC) << "its part below the limit";
    c.size = 0xFFFFFFFFull;
    EXPECT_EQ(v.setattr(ino, c, a), -ENOSPC);
    ASSERT_EQ(v.getattr(ino, a), 0);
    // None of the refused calls may leave a size behind, and fsck.fat below would report clusters
    // left without an owner.
    EXPECT_EQ(a.size, 0u);
    m.reset();
    EXPECT_EQ(fsck_remarks(img), "");
}

TEST(FatVolume, UnlinkedOpenFileLivesUntilRelease)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, 32768, "-F 16");
    auto m = mount_image(img);
    ASSERT_TRUE(m);
    C_FAT_VOLUME& v = *m->volume;
    S_FAT_STATFS empty, s;
    // The baseline is taken before any file exists. The FAT16 root lies outside the clusters, so
    // the entries made below do not change the count.
    ASSERT_EQ(v.statfs(empty), 0);
    std::string data = random_bytes(100000, 3);
    uint64_t ino = make_file(v, "/doomed", data);
    // This open is what keeps the data after the unlink; the release further down lets it go.
    ASSERT_EQ(v.open(ino, false), 0);
    ASSERT_EQ(v.unlink(C_FAT_VOLUME::root_ino, "doomed"), 0);
    S_FAT_ATTR a;
    EXPECT_EQ(v.lookup(C_FAT_VOLUME::root_ino, "doomed", a), -ENOENT);
    std::string back(data.size(), '\0');
    EXPECT_EQ(v.read(ino, 0, back.size(), back.data()), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(v.write(ino, data.size(), 5, "more!"), 5);
    // A new file of the same name is another file.
    uint64_t other = make_file(v, "/doomed", "new");
    // The first inode is still open, so its number must not be handed to the new file.
    EXPECT_NE(other, ino);
    ASSERT_EQ(v.unlink(C_FAT_VOLUME::root_ino, "doomed"), 0);
    ASSERT_EQ(v.release(ino), 0);
    ASSERT_EQ(v.statfs(s), 0);
    // Back at the baseline: the second file's clusters came free at its unlink, and the first
    // one's, with the five added bytes, at the release.
    EXPECT_EQ(s.free_clusters, empty.free_clusters);
    m.reset();
    EXPECT_EQ(fsck_remarks(img), "");
}

TEST(FatVolume, RenameRules)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, 40960, "-F 32 -s 1");
    {
        auto m = mount_image(img);
        ASSERT_TRUE(m);
        C_FAT_VOLUME& v = *m->volume;
        const uint64_t root = C_FAT_VOLUME::root_ino;
        S_FAT_ATTR a, b, outer, inner;
        ASSERT_EQ(v.mkdir(root, "outer", 0755, outer), 0);
        ASSERT_EQ(v.mkdir(outer.ino, "inner", 0755, inner), 0);
        make_file(v, "/outer/inner/f", "inside");
        make_file(v, "/a", "AAAA");
        make_file(v, "/b", "BB");
        S_FAT_STATFS s0, s1;
        // Counted after the setup and before the refused renames, so a cluster lost or taken by
        // any of them would upset the comparison below.
        ASSERT_EQ(v.statfs(s0), 0);
        // The flags carry Linux renameat2 values. Moving a folder below itself has to be refused,
        // as it would cut the whole branch off from the root.
        struct S_CASE {
            uint64_t from;
            const char* name;
            uint64_t to;
            const char* new_name;
            unsigned flags;
            int result;
        } cases[] = {
            {root, "outer", inner.ino, "x", 0, -EINVAL},   // into itself
            {root, "outer", outer.ino, "x", 0, -EINVAL},
            {root, "a", root, "b", 1, -EEXIST},            // RENAME_NOREPLACE
            {root, "a", root, "b", 2, -EINVAL},            // RENAME_EXCHANGE
            {root, "a", root, "outer", 0, -EISDIR},
            {root, "outer", root, "a", 0, -ENOTDIR},
            {root, "missing", root, "c", 0, -ENOENT},
        };
        for (const auto& c : cases)
            EXPECT_EQ(v.rename(c.from, c.name, c.to, c.new_name, c.flags), c.result) << c.name << " -> " << c.new_name;
        // Over an existing file: its clusters come free.
        ASSERT_EQ(v.rename(root, "a", root, "b", 0), 0);
        EXPECT_EQ(volume_read(v, "/b"), "AAAA");
        ASSERT_EQ(v.statfs(s1), 0);
        // Both files were shorter than a cluster, so replacing b gives back exactly one.
        EXPECT_EQ(s1.free_clusters, s0.free_clusters + 1);
        // A folder moved to the root and into another: ".." follows (fsck checks it).
        ASSERT_EQ(v.rename(outer.ino, "inner", root, "Inner Moved", 0), 0);
        ASSERT_EQ(v.mkdir(root, "other", 0755, b), 0);
        ASSERT_EQ(v.rename(root, "Inner Moved", b.ino, "inner", 0), 0);
        EXPECT_EQ(volume_read(v, "/other/inner/f"), "inside");
        // Only the spelling changes: the same inode.
        ASSERT_EQ(v.lookup_path("/b", a), 0);
        // The new name folds to the same key as the old one, so the target found is the source
        // itself and must not be removed as a replaced file.
        ASSERT_EQ(v.rename(root, "b", root, "B", 0), 0);
        ASSERT_EQ(v.lookup_path("/B", b), 0);
        EXPECT_EQ(a.ino, b.ino);
        // Non-empty folders stay.
        EXPECT_EQ(v.rmdir(b.ino == 0 ? root : root, "other"), -ENOTEMPTY);
        ASSERT_EQ(v.mkdir(root, "empty", 0755, a), 0);
        // A rename may replace a folder only when that folder is empty, the same condition rmdir
        // sets; "other" still holds "inner".
        EXPECT_EQ(v.rename(root, "empty", root, "other", 0), -ENOTEMPTY);
        EXPECT_EQ(v.rmdir(root, "B"), -ENOTDIR);
        EXPECT_EQ(v.unlink(root, "empty"), -EISDIR);
        ASSERT_EQ(v.rmdir(root, "empty"), 0);
    }
    EXPECT_EQ(fsck_remarks(img), "");
    EXPECT_EQ(mtools_read(img, "/other/inner/f"), "inside");
    // The base at the start of the line is in upper case, so the change of spelling reached the
    // disk.
    EXPECT_NE(mdir(img, "/").find("\nB   "), std::string::npos);
}

// The names have 36 to 38 characters at 13 to a slot, so each file takes three long slots and a
// short one. 150 files fill 600 slots, and at 16 slots to a 512-byte cluster the folder has to
// grow to 38 clusters.
TEST(FatVolume, FoldersGrowPastOneCluster)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, 2000, "-F 12 -s 1");
    std::set<std::string> names;
    {
        auto m = mount_image(img);
        ASSERT_TRUE(m);
        S_FAT_ATTR d;
        ASSERT_EQ(m->volume->mkdir(C_FAT_VOLUME::root_ino, "many", 0755, d), 0);
        for (int i = 0; i < 150; ++i) {
            std::string n = "a long name that takes three slots " + std::to_string(i);
            S_FAT_ATTR a;
            ASSERT_EQ(m->volume->create(d.ino, n, 0644, a), 0) << n;
            names.insert(n);
        }
    }
    EXPECT_EQ(fsck_remarks(img), "");
    auto m = mount_image(img, true);
    ASSERT_TRUE(m);
    S_FAT_ATTR d;
    ASSERT_EQ(m->volume->lookup_path("/many", d), 0);
    std::set<std::string> seen;
    m->volume->readdir(d.ino, 0, [&](const std::string& n, const S_FAT_ATTR&, uint64_t) {
        seen.insert(n);
        return true;
    });
    // Equal sets mean that no name was lost where one cluster ends and the next begins, and that
    // readdir hands out nothing extra, such as "." or "..".
    EXPECT_EQ(seen, names);
}

}  // namespace
