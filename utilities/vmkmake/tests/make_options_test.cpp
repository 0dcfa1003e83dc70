// The keywords of vmkmake and the bounds their values are kept in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/common/command_line.h"
#include "engine/common/settings.h"
#include "utilities/vmkmake/make_options.h"

namespace {

// Puts a program name in front as argv[0] and returns the one line join_command_line builds, so a
// test's arguments go through the same joining before parse_make_options reads them. The check
// inside is an EXPECT, so a failed join is reported while the test goes on with whatever the line
// holds.
std::string joined(std::vector<const char*> args) {
    args.insert(args.begin(), "vmkmake");
    std::string line;
    EXPECT_EQ(join_command_line(static_cast<int>(args.size()), args.data(), &line), VE_SUCCESS);
    return line;
}

TEST(MakeKeywords, ValuesAndTheirBounds) {
    // An expected 0 under a percentage means the value was not taken: 49 and 100 are refused for
    // expanding, 41 and 4 for shrinking, while 97 ends as 95 and 39 as 35. The limit is a power of
    // two in MB, rounded down: 4096 is 2^12, and 5000 also gives 12 because 2^13 is 8192.
    struct CASE {
        const char* arg;
        int auto_expand, auto_shrink, expandable;
        uint32_t limit;
    } cases[] = {
        {"/AUTOEXPAND=97", 95, 0, 0, 0},  {"/AUTOEXPAND=49", 0, 0, 0, 0},    {"/AUTOEXPAND=100", 0, 0, 0, 0},
        {"/AUTOEXPAND=50", 50, 0, 0, 0},  {"/AUTOSHRINK=41", 0, 0, 0, 0}, {"/AUTOSHRINK=39", 0, 35, 0, 0},
        {"/AUTOSHRINK=4", 0, 0, 0, 0},    {"/EXPANDABLETO=4096", 0, 0, 1, 12}, {"/EXPANDABLETO=5000", 0, 0, 1, 12},
        {"/EXPANDABLETO=1", 0, 0, 1, 0},  {"/EXPANDABLETO=0", 0, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.arg);
        S_MAKE_OPTIONS o;
        // SILENT matters here: without it a volume starts out expandable, and the rows that expect
        // 0 in that column would fail.
        parse_make_options(joined({"/silent", "/filesystem=fat32", c.arg}), &o);
        EXPECT_EQ(o.new_volume->auto_expand_percent(), c.auto_expand);
        EXPECT_EQ(o.new_volume->auto_shrink_percent(), c.auto_shrink);
        EXPECT_EQ(o.new_volume->expandable, c.expandable);
        // Fixed rows carry a 0 as filler in the limit column, so it is compared for expandable
        // volumes alone.
        if (c.expandable) {
            EXPECT_EQ(o.new_volume->expand_limit(), c.limit);
        }
    }
}

TEST(MakeKeywords, SizesInKilobytesMegabytesAndGigabytes) {
    // A bare number is in KB and the units step by 1024, so 1.5GB is 1.5 * 1048576 = 1572864 KB. A
    // decimal comma, a point without digits after it, a one-letter unit, a unit in front or
    // trailing text makes the value no size.
    struct CASE {
        const char* value;
        uint64_t kb;  // 0: no size
    } cases[] = {{"1234", 1234},       {"10MB", 10240},      {"10mb", 10240},   {"2GB", 2097152},
                 {"3 gb", 3145728},    {"1.5GB", 1572864},   {"0.5MB", 512},    {"1536KB", 1536},
                 {"x", 0},             {"1,5GB", 0},         {"50M", 0},        {"MB50", 0},
                 {"1.GB", 0},          {"10MB extra", 0}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.value);
        S_MAKE_OPTIONS o;
        // Held in a variable so that the pointer given to joined stays valid while the line is
        // built.
        const std::string arg = std::string("/size=") + c.value;
        parse_make_options(joined({arg.c_str()}), &o);
        EXPECT_EQ(o.size_kb, c.kb);
        // A value that is no size is kept as written, for the line that names it.
        EXPECT_EQ(o.unreadable_size, c.kb ? "" : c.value);
    }
}

TEST(MakeKeywords, EveryKeywordReachesItsField) {
    const std::string dir = std::filesystem::temp_directory_path() / "vmkmake-kw";
    S_MAKE_OPTIONS o;
    // The space in the file name shows that a value with blanks survives joining and parsing in
    // one piece.
    const std::string create = "/create=" + dir + "/My Vol.vmkv";
    // Shortened keywords are enough as long as they tell two keywords apart: "/exp" would begin
    // both EXPIRES and EXPANDABLETO, so "/expi" is used.
    parse_make_options(joined({create.c_str(), "/de=Tax papers", "/p=Secret Pass", "/enc=aes256", "/f=fat16",
                               "/quick", "/shortcut=no", "/expi=30", "/g=7", "/mi=8", "/ma=300", "/autosi=yes",
                               "/sound=off", "/go", "/finish", "/shell", "/usepassworddll"}),
                       &o);
    // An ASSERT, because the next line dereferences the optional and must not run when it is
    // empty.
    ASSERT_TRUE(o.volume_file);
    EXPECT_EQ(*o.volume_file, dir + "/My Vol.vmkv");
    EXPECT_EQ(o.new_volume->description(), "Tax papers");
    ASSERT_TRUE(o.password);
    EXPECT_EQ(*o.password, "Secret Pass");
    EXPECT_EQ(o.new_volume->encryption_type(), encryption_type_for_tag("AES256"));
    EXPECT_EQ(o.new_volume->filesystem(), FS_FAT16);
    EXPECT_EQ(o.new_volume->quick, 1);
    EXPECT_EQ(o.shortcut, 0);
    // One keyword fills two fields: a number after EXPIRES turns expiry on and becomes the days
    // between changes.
    EXPECT_EQ(o.new_volume->expires, 1);
    EXPECT_EQ(o.new_volume->change_days, 30);
    EXPECT_EQ(o.new_volume->grace_days, 7);
    EXPECT_EQ(o.new_volume->min_length, 8);
    EXPECT_EQ(o.new_volume->max_length, 255);  // kept within the header's byte
    EXPECT_EQ(o.new_volume->auto_size_notify, 1);
    EXPECT_EQ(o.sound, 0);
    EXPECT_EQ(o.go, 1);
    EXPECT_EQ(o.finish, 1);
    EXPECT_EQ(o.shell, 1);
    EXPECT_EQ(o.use_password_dll, 1);
    EXPECT_EQ(o.new_volume->expandable, 1);  // not silent: the wizard decides

    S_MAKE_OPTIONS off;
    parse_make_options(joined({"/expires=no", "/encryption=[]", "/filesystem=ext4", "/silent"}), &off);
    EXPECT_EQ(off.new_volume->expires, 0);
    // The lookup gives 0 for the tag "[]", yet the volume ends up with type 20, so the 0 is not
    // stored as a type.
    EXPECT_EQ(off.new_volume->encryption_type(), 20);
    // An unknown file system name, for which the lookup gives -1, leaves the choice automatic.
    EXPECT_EQ(off.new_volume->filesystem(), FS_AUTOMATIC);
    EXPECT_EQ(off.new_volume->expandable, 0);  // silent without EXPANDABLETO
    EXPECT_EQ(off.silent, 1);
}

// A run without the wizard: SILENT makes a fixed volume unless EXPANDABLETO asks; at a
// terminal the volume gets the range the wizard's Size page picks for its size (a volume
// of 2^n MB or less may grow to 2^n MB).
TEST(MakeKeywords, WithoutTheWizardTheSizeRangeIsTheWizards) {
    const struct {
        const char* size;
        const char* other;  // "/silent", or another keyword of the run
        // The limit is the number of bits the size in whole MB takes: 20 is 10100 in binary, so 5,
        // and 64 takes seven bits, so 7. A size of 20 KB is 0 whole MB and gives 0.
        int expandable;
        uint32_t limit;
    } cases[] = {
        {"/size=20MB", "/go", 1, 5},   {"/size=50MB", "/go", 1, 6},     {"/size=64MB", "/go", 1, 7},
        {"/size=300MB", "/go", 1, 9},  {"/size=20", "/go", 1, 0},       {"/size=20MB", "/silent", 0, 0},
        // Too small for FAT32's smallest range, not for a fixed FAT32: "Not expandable".
        {"/size=262500", "/filesystem=FAT32", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.other);
        S_MAKE_OPTIONS o;
        parse_make_options(joined({"/create=/v/x.vmkv", c.size, c.other}), &o);
        settle_without_wizard(&o);
        EXPECT_EQ(o.new_volume->expandable, c.expandable);
        if (c.expandable) {
            EXPECT_EQ(o.new_volume->expand_limit(), c.limit);
        }
    }
    for (const char* asked : {"/expandableto=4096", "/expandableto=0"}) {
        for (const char* silent : {"/silent", "/go"}) {
            S_MAKE_OPTIONS o;
            parse_make_options(joined({"/create=/v/x.vmkv", "/size=20MB", asked, silent}), &o);
            // Taken between parsing and settling: an explicit EXPANDABLETO, 0 included, must come
            // through settle_without_wizard unchanged, with or without SILENT.
            const int expandable = o.new_volume->expandable;
            const uint32_t limit = o.new_volume->expand_limit();
            settle_without_wizard(&o);
            EXPECT_EQ(o.new_volume->expandable, expandable) << asked;
            EXPECT_EQ(o.new_volume->expand_limit(), limit) << asked;
        }
    }
}

TEST(MakeKeywords, TagsMatchWithoutCase) {
    for (int type = 1; type <= 20; ++type) {
        std::string tag = encryption_tag(type);
        // Types that share the tag "[]" cannot be traced back from it, so they are left out of the
        // round trip.
        if (tag == "[]") continue;
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(encryption_type_for_tag(tag), type) << tag;
    }
    EXPECT_EQ(encryption_type_for_tag("[]"), 0);
    // The order counts: a tag's index in this array is the id expected for it, from 0 for "auto"
    // to 5 for "None".
    const char* tags[] = {"auto", "Fat12", "FAT16", "fat32", "ntfs", "None"};
    for (int id = 0; id < 6; ++id) EXPECT_EQ(filesystem_for_tag(tags[id]), id);
    EXPECT_EQ(filesystem_for_tag("FAT"), -1);
}

// Gives a test a home folder of its own, with the process id in its name so that test programs
// running side by side do not share one.
class MakeFolders : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("vmkmake-folders-" + std::to_string(getpid()));
        std::filesystem::create_directories(root_);
        // Copied into a string at once, since the pointer getenv returns may no longer hold after
        // setenv.
        old_home_ = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", old_home_.c_str(), 1);
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
    std::string old_home_;
};

TEST_F(MakeFolders, DefaultFolderIsMadeInTheHomeFolder) {
    const std::string folder = default_volume_folder();
    EXPECT_EQ(folder, root_.string() + "/Vellumark/");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(MakeFolders, FreeNameSkipsTakenNamesAndGivesUpAfterTen) {
    const std::string folder = root_.string() + "/";
    EXPECT_EQ(free_volume_name(folder), "Vellumark");
    // The unnamed stream creates an empty file and closes it at the end of the statement; the name
    // being taken is all that counts.
    std::ofstream(folder + "Vellumark.vmkv");
    EXPECT_EQ(free_volume_name(folder), "Vellumark1");
    for (int n = 1; n <= 9; ++n) std::ofstream(folder + "Vellumark" + std::to_string(n) + ".vmkv");
    EXPECT_EQ(free_volume_name(folder), "Vellumark10");
    std::ofstream(folder + "Vellumark10.vmkv");
    EXPECT_EQ(free_volume_name(folder), "");
}

TEST_F(MakeFolders, StartingFolderOfAGivenFileOrTheShell) {
    S_MAKE_OPTIONS given;
    // The folder "sub" is never created, so the answer must come from the text of the path.
    given.volume_file = root_.string() + "/sub/x.vmkv";
    EXPECT_EQ(starting_folder(given), root_.string() + "/sub/");
    S_MAKE_OPTIONS shell;
    shell.shell = 1;
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    EXPECT_EQ(starting_folder(shell), root_.string() + "/");
    // The current folder belongs to the whole process, so it is put back before TearDown removes
    // root_ and before other tests run.
    std::filesystem::current_path(here);
}

}  // namespace
