// Names on the disk that cannot be shown as they are (control characters, "/", NUL) and
// names a folder holds twice: each entry is shown under a name of its own, a stand-in
// character for what cannot be shown and a ~N tail for the later of two, so that every
// entry can be reached, and a copy of the drive loses nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>

#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;

struct S_ON_DISK {
    const char* written;     // the name mtools writes it under
    const char* short_name;  // 11 bytes put in its entry then, or null to keep mtools'
    const char* content;
    const char* shown;
};

// In the order mtools writes them, which is the order of their entries.
const S_ON_DISK k_files[] = {
    {"A_B.TXT", nullptr, "legit", "A_B.TXT"},
    {"SLASH.TXT", "A/B     TXT", "slash", "A?B.TXT"},
    {"ZERO.TXT", "A\0B     TXT", "nul", "A?B~1.TXT"},
    {"CONTROLS.TXT", "\x01\x02X     TXT", "controls", "??X.TXT"},
    {"NEWLINE.TXT", "LINE\nX  TXT", "newline", "LINE?X.TXT"},
    {"DELETE.TXT", "DEL\x7F    TXT", "delete", "DEL?.TXT"},
    {"Dup one.txt", nullptr, "first", "Dup one.txt"},
    {"Dup two.txt", nullptr, "second", "Dup one~2.txt"},  // tails count on through the folder
};

std::map<std::string, std::string> listing(const std::string& folder)
{
    std::map<std::string, std::string> out;
    DIR* d = ::opendir(folder.c_str());
    EXPECT_NE(d, nullptr) << folder;
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        EXPECT_TRUE(out.emplace(name, read_file(folder + "/" + name)).second) << name << " shown twice";
    }
    ::closedir(d);
    return out;
}

}  // namespace

TEST(FatShownNames, UnshowableAndRepeatedNamesGetNamesOfTheirOwn)
{
    C_TEMP_DIR tmp;
    const std::string img = tmp / "names.img", mnt = tmp / "mnt", copy = tmp / "copy";
    make_image(img, 20480, "-F 16");
    for (const S_ON_DISK& f : k_files) {
        write_file(tmp / "f", f.content);
        ASSERT_EQ(run("mcopy -i " + quote(img) + " " + quote(tmp / "f") + " " + quote(std::string("::/") + f.written))
                      .status,
                  0);
    }
    std::string bytes = read_file(img);
    size_t nul_entry = 0;
    for (const S_ON_DISK& f : k_files) {
        if (f.short_name == nullptr)
            continue;
        std::string written(11, ' ');
        const std::string w = f.written;
        written.replace(0, w.find('.'), w.substr(0, w.find('.')));
        written.replace(8, 3, w.substr(w.find('.') + 1));
        const size_t at = find_root_entry(bytes, written);
        bytes.replace(at, 11, f.short_name, 11);
        if (std::string(f.content) == "nul")
            nul_entry = at;
    }
    // The second long name spelt as the first: the entry keeps its own short name and checksum.
    // Its characters 4 to 6 lie at bytes 9, 14 and 16 of its one long-name entry.
    const size_t second = find_root_entry(bytes, "DUPTWO~1TXT") - 32;
    ASSERT_EQ(std::string({bytes[second + 9], bytes[second + 14], bytes[second + 16]}), "two");
    bytes[second + 9] = 'o';
    bytes[second + 14] = 'n';
    bytes[second + 16] = 'e';
    write_image(img, bytes);

    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    {
        C_DRIVE drive;
        std::string out;
        ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
        std::map<std::string, std::string> expected;
        for (const S_ON_DISK& f : k_files)
            expected[f.shown] = f.content;
        EXPECT_EQ(listing(mnt), expected);
        // A copy of the whole drive finds no name twice.
        const S_RUN r = run("cp -r " + quote(mnt) + " " + quote(copy));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(listing(copy), expected);
        // Each is reached by the name it is shown under: the NUL one goes, no other.
        EXPECT_EQ(::unlink((mnt + "/A?B~1.TXT").c_str()), 0);
        expected.erase("A?B~1.TXT");
        EXPECT_EQ(listing(mnt), expected);
        EXPECT_EQ(drive.stop(), 0);
    }
    const std::string after = read_file(img);
    EXPECT_EQ(static_cast<uint8_t>(after[nul_entry]), 0xE5) << "the NUL entry is deleted";
    EXPECT_EQ(after.compare(nul_entry + 1, 10, bytes, nul_entry + 1, 10), 0);
    EXPECT_EQ(mtools_read(img, "/A_B.TXT"), "legit");
    EXPECT_EQ(mtools_read(img, "/Dup one.txt"), "first");
}

// A folder made of one name many times, with the names its tails would take already there
// among them: every entry still gets a name of its own, and each name leads to its entry.
TEST(FatShownNames, AFolderOfOneNameShowsEveryEntry)
{
    C_TEMP_DIR tmp;
    const std::string img = tmp / "same.img";
    make_image(img, 20480, "-F 16");
    std::string bytes = read_file(img);
    const S_IMAGE_LAYOUT l = image_layout(bytes);
    constexpr int count = 400;
    for (int i = 0; i < count; ++i) {
        const size_t at = l.root + static_cast<size_t>(i) * 32;
        // Every fifth holds a name a tail would give: SAME~1.TXT, SAME~2.TXT, ...
        const std::string name = i % 5 == 4 ? "SAME~" + std::to_string(i / 5 + 1) : "SAME";
        bytes.replace(at, 11, (name + std::string(8 - name.size(), ' ') + "TXT"));
        bytes[at + fat_dirent::attr] = static_cast<char>(fat_dirent::attr_archive);
    }
    write_image(img, bytes);
    auto m = mount_image(img, true);
    ASSERT_TRUE(m);
    std::set<std::string> names;
    ASSERT_EQ(m->volume->readdir(C_FAT_VOLUME::root_ino, 0,
                                 [&](const std::string& name, const S_FAT_ATTR&, uint64_t) {
                                     EXPECT_TRUE(names.insert(name).second) << name << " shown twice";
                                     return true;
                                 }),
              0);
    EXPECT_EQ(names.size(), size_t{count});
    std::set<uint64_t> inodes;
    for (const std::string& name : names) {
        S_FAT_ATTR a;
        ASSERT_EQ(m->volume->lookup(C_FAT_VOLUME::root_ino, name, a), 0) << name;
        EXPECT_TRUE(inodes.insert(a.ino).second) << name << " leads to an entry another name leads to";
    }
}

// Long names holding half a surrogate pair, which UTF-8 cannot carry: shown with the
// stand-in, told apart by a tail, and found by the names shown.
TEST(FatShownNames, HalfSurrogatesInLongNamesAreStoodIn)
{
    C_TEMP_DIR tmp;
    const std::string img = tmp / "halves.img";
    make_image(img, 20480, "-F 16");
    std::string bytes = read_file(img);
    size_t at = image_layout(bytes).root;
    int n = 0;
    for (const std::u16string& name : {std::u16string(u"A\xD800" "B.txt"), std::u16string(u"A\xDC00" "B.txt")}) {
        U_FAT_SHORT_NAME short_name;
        std::memcpy(short_name.data(), n++ == 0 ? "HALF~1  TXT" : "HALF~2  TXT", 11);
        for (const auto& part : fat_long_entries(name, fat_short_checksum(short_name))) {
            bytes.replace(at, 32, reinterpret_cast<const char*>(part.data()), 32);
            at += 32;
        }
        bytes.replace(at, 11, reinterpret_cast<const char*>(short_name.data()), 11);
        bytes[at + fat_dirent::attr] = static_cast<char>(fat_dirent::attr_archive);
        at += 32;
    }
    write_image(img, bytes);
    auto m = mount_image(img, true);
    ASSERT_TRUE(m);
    std::set<std::string> names;
    m->volume->readdir(C_FAT_VOLUME::root_ino, 0, [&](const std::string& name, const S_FAT_ATTR&, uint64_t) {
        names.insert(name);
        return true;
    });
    EXPECT_EQ(names, (std::set<std::string>{"A?B.txt", "A?B~1.txt"}));
    for (const std::string& name : names) {
        S_FAT_ATTR a;
        EXPECT_EQ(m->volume->lookup(C_FAT_VOLUME::root_ino, name, a), 0) << name;
    }
}
