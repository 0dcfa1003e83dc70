/*
 * Exercises the making of new volumes from the request to the finished file. The limit tests set
 * up a C_NEWVOL_200 and check its clamping, minimum sizes and verdicts without creating anything;
 * the creation tests call attempt_create_volume in a temporary folder and then open the result, or
 * check that nothing was left behind. Progress routines double as hooks into a running creation:
 * they read the half-made header, cancel at a chosen report or fill the disk. The prompter, the
 * silent flag and the library brand are process-wide, so tests that change them build on the
 * NewVolume fixture, which resets them.
 */
#include "engine/volume/new_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/volume/fat_writer.h"
#include "engine/header/header.h"
#include "engine/volume/mounted_format.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "engine/brand/volume_brand.h"
#include "engine/volume/volume_sectors.h"
#include "format_fixture.h"
#include "platform/tests/fat_drive_server.h"

using namespace format_test;

namespace {

constexpr char k_password[] = "correct horse battery";

// Every encryption type that has a cipher: a new volume can be made with each.
std::vector<uint16_t> cipher_types() {
    std::vector<uint16_t> types;
    // Both ends are included: 20 is the default type of a new volume, while a number such as 14
    // has no cipher routine and is skipped.
    for (uint16_t t = 0; t <= 20; ++t)
        if (cipher_routine_for_type(t)) types.push_back(t);
    return types;
}

// Answers the two new-password prompts from a script and records them.
class C_NEW_PASSWORD_PROMPTER : public C_PROMPTER {
public:
    std::vector<std::string> typed;  // one per prompt
    std::vector<int> ends;           // end code per prompt (entered when missing)
    std::vector<std::string> asked;

    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
    int password(const S_PASSWORD_PROMPT& r, const std::string&) override {
        const size_t i = asked.size();
        asked.push_back(r.prompt + (r.new_volume ? " (new)" : ""));
        const int end = i < ends.size() ? ends[i] : PROMPT_ENTERED;
        // A script that runs short types an empty password. The copy is cut to the caller's buffer
        // and terminated, and any other end code leaves the buffer as it was.
        if (end == PROMPT_ENTERED) std::snprintf(r.password, r.size, "%s", i < typed.size() ? typed[i].c_str() : "");
        return end;
    }
};

// Fixture for tests that create files. A test's local prompter or brand is already destroyed when
// TearDown runs, so the pointers to them have to be cleared here before another test can use them.
class NewVolume : public ::testing::Test {
protected:
    void TearDown() override {
        set_prompter(nullptr);
        C_UI::silent(0);
        set_library_brand(nullptr);
    }
    // Looks at the whole folder rather than at one name, so a leftover side file fails the test as
    // well.
    bool dir_empty() const { return std::filesystem::is_empty(dir.path()); }
    TempDir dir;
};

// What the header of a volume being formatted says, read by the progress routine when the
// formatter starts (then cancelled, so nothing large is written).
struct HeaderPeek {
    std::string path;
    S_HDR_200 fixed{};
    bool seen = false;
    static int routine(uintptr_t context, int, int code) {
        auto* self = reinterpret_cast<HeaderPeek*>(context);
        // Reports with another code are let through; PROGRESS_BUSY is the one at which the header
        // is on disk and the formatter has begun.
        if (code != PROGRESS_BUSY) return 1;
        const std::vector<uint8_t> bytes = read_file(self->path, 0, sizeof self->fixed);
        // A short read leaves the zeroed header in place, so the size comparison in the test fails
        // instead of passing on partial data.
        if (bytes.size() == sizeof self->fixed) std::memcpy(&self->fixed, bytes.data(), bytes.size());
        self->seen = true;
        return 0;
    }
};

// One size request and what the header should say about it; what doubles as the test name, so it
// may hold only letters, digits and underscores.
struct AdjustCase {
    const char* what;
    int filesystem;
    bool expandable;
    uint32_t expand_limit;
    uint64_t asked_kb;
    uint32_t size_kb;  // in the header: the adjusted size in whole cylinders
    uint8_t partition_type;
};

// Sizes move to a whole cylinder, up or down: 13 KB becomes 16, but 262404 becomes 262400 and
// stays FAT 16, just below the 262408 where fixed automatic volumes turn to FAT 32. 0x200000 and
// 0x400000 KB, exactly 2 and 4 GB, both lose 1024 KB. A fixed automatic volume leaves FAT 12 for
// FAT 16 at 2129 KB, while the expandable automatic rows follow the expand limit: 3, 4 and 9 give
// FAT 12, 16 and 32.
const AdjustCase k_adjustments[] = {
    {"13_rounds_up_to_16", FS_FAT12, false, 0, 13, 16, PARTITION_FAT12},
    {"2_GB_stays_below", FS_FAT32, false, 0, 0x200000, 2096128, PARTITION_FAT32},
    {"4_GB_stays_below", FS_FAT32, false, 0, 0x400000, 4193280, PARTITION_FAT32},
    {"auto_fixed_below_fat16", FS_AUTOMATIC, false, 0, 2128, 2128, PARTITION_FAT12},
    {"auto_fixed_fat16_from_2129", FS_AUTOMATIC, false, 0, 2129, 2128 + 4, PARTITION_FAT16},
    {"auto_fixed_262404_fat16", FS_AUTOMATIC, false, 0, 262404, 262400, PARTITION_FAT16},
    {"auto_fixed_262408_fat32", FS_AUTOMATIC, false, 0, 262408, 262408, PARTITION_FAT32},
    {"auto_expandable_L3_fat12", FS_AUTOMATIC, true, 3, 1024, 1024, PARTITION_FAT12},
    {"auto_expandable_L4_fat16", FS_AUTOMATIC, true, 4, 2129, 2132, PARTITION_FAT16},
    {"auto_expandable_L9_fat32", FS_AUTOMATIC, true, 9, 262664, 262664, PARTITION_FAT32},
    {"fat12_expandable_L3_minimum", FS_FAT12, true, 3, 25, 28, PARTITION_FAT12},
    {"none_gets_no_partition_type", FS_NONE, false, 0, 100, 100, 0},
};

class Adjustments : public NewVolume, public ::testing::WithParamInterface<AdjustCase> {};

// The size and file system a request ends up with, as its header records them; the
// cancel from the progress routine then leaves no file.
TEST_P(Adjustments, HeaderRecordsAdjustedSizeAndFileSystem) {
    const AdjustCase& c = GetParam();
    const std::string path = dir.file("adjust.vmkv");
    C_NEWVOL_200 nv;
    nv.quick = 1;
    nv.expandable = c.expandable;
    nv.expand_limit(c.expand_limit);
    // filesystem comes after expandable and expand_limit because it adjusts both: it clamps the
    // limit and may clear the growth flag.
    nv.filesystem(c.filesystem, path.c_str());
    HeaderPeek peek{path};
    // FS_NONE starts no formatter that could be cancelled, so that row is created to the end and
    // read through C_HEADER instead.
    if (c.filesystem != FS_NONE) {
        nv.progress = &HeaderPeek::routine;
        nv.context = reinterpret_cast<uintptr_t>(&peek);
    }
    const VOLUME_ERROR e = nv.attempt_create_volume(path.c_str(), c.asked_kb, k_password);
    if (c.filesystem == FS_NONE) {
        // Nothing to format: the volume is made.
        ASSERT_EQ(e, VE_SUCCESS);
        C_HEADER h;
        ASSERT_EQ(h.open(path.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.image().fixed().size_kb.get(), c.size_kb);
        EXPECT_EQ(h.partition_type(), c.partition_type);
        return;
    }
    EXPECT_EQ(e, VE_CANCELLED);
    ASSERT_TRUE(peek.seen);
    EXPECT_EQ(peek.fixed.size_kb.get(), c.size_kb);
    EXPECT_EQ(peek.fixed.partition_type, c.partition_type);
    const uint64_t sectors = uint64_t{peek.fixed.sectors_per_track.get()} * peek.fixed.tracks_per_cylinder.get() *
                             peek.fixed.cylinders.get();
    // A sector is 512 bytes, so a KB is two: 16 KB has to come out as 32 sectors of geometry.
    EXPECT_EQ(sectors, uint64_t{c.size_kb} * 2);
    EXPECT_TRUE(dir_empty()) << "a cancelled volume is deleted";
}

INSTANTIATE_TEST_SUITE_P(Sizes, Adjustments, ::testing::ValuesIn(k_adjustments),
                         [](const auto& info) { return std::string(info.param.what); });

struct MinimumCase {
    int filesystem;
    bool expandable;
    uint32_t expand_limit;
    uint32_t minimum_kb;
};

// minimum_size_kb gives the layout's own minimum. FS_AUTOMATIC with a limit follows the file
// system that limit leads to, so 3 gives 25 as FAT 12 does and 9 gives 262664 as FAT 32 does. It
// is not the last word on a size: verify_size still refuses 11 KB where the minimum is 4, and a
// creation refuses NTFS below 5120.
TEST(NewVolumeLimits, MinimumSizes) {
    const MinimumCase cases[] = {
        {FS_FAT12, false, 0, 4},        {FS_FAT12, true, 0, 8},         {FS_FAT12, true, 1, 15},
        {FS_FAT12, true, 2, 23},        {FS_FAT12, true, 3, 25},        {FS_FAT16, false, 0, 2129},
        {FS_FAT16, true, 4, 2129},      {FS_FAT16, true, 5, 2193},      {FS_FAT16, true, 11, 131217},
        {FS_FAT32, false, 0, 262408},   {FS_FAT32, true, 9, 262664},    {FS_FAT32, true, 14, 532492},
        {FS_FAT32, true, 21, 4325444},  {FS_AUTOMATIC, false, 0, 4},    {FS_AUTOMATIC, true, 3, 25},
        {FS_AUTOMATIC, true, 8, 16529}, {FS_AUTOMATIC, true, 9, 262664}, {FS_NTFS, false, 0, 4},
        {FS_NONE, false, 0, 4},
    };
    for (const MinimumCase& c : cases) {
        C_NEWVOL_200 nv;
        nv.expandable = c.expandable;
        nv.expand_limit(c.expand_limit);
        nv.filesystem(c.filesystem, "/tmp");
        EXPECT_EQ(nv.minimum_size_kb("/tmp"), c.minimum_kb)
            << C_NEWVOL_200::filesystem_tag(c.filesystem) << " expandable " << c.expandable << " L " << c.expand_limit;
    }
}

// The smallest size of every expandable layout (rounded to whole 4 KB as a creation does)
// holds the file system and at least one data cluster, so the formatter accepts it.
TEST(NewVolumeLimits, EveryMinimumHoldsAFileSystemAndACluster) {
    for (int fs : {FS_FAT12, FS_FAT16, FS_FAT32}) {
        for (bool grow : {false, true}) {
            // Without growth both bounds are 0, so the inner loop runs once for the fixed layout.
            const uint32_t low = grow ? C_NEWVOL_200::min_expand_limit(fs) : 0;
            const uint32_t high = grow ? C_NEWVOL_200::max_expand_limit(fs, "/tmp") : 0;
            for (uint32_t l = low; l <= high; ++l) {
                C_NEWVOL_200 nv;
                nv.expandable = grow;
                nv.expand_limit(l);
                nv.filesystem(fs, "/tmp");
                const uint64_t minimum = std::max<uint64_t>(nv.minimum_size_kb("/tmp"), NEWVOL_MIN_SIZE_KB);
                // Rounds up to a multiple of 4: 25 becomes 28 and 28 stays 28. The floor is
                // applied first, as the fixed FAT 12 minimum of 4 KB lies under what a creation
                // accepts.
                const uint64_t size = (minimum + 3) & ~uint64_t{3};
                S_FORMAT_GEOMETRY g;
                ASSERT_EQ(grow ? compute_expandable_geometry(&g, size, l, minimum) : compute_geometry(size, &g),
                          VE_SUCCESS);
                S_FAT_LAYOUT layout;
                ASSERT_TRUE(compute_fat_layout(fs, g.sectors(), grow, l, &layout));
                EXPECT_LE(fat_system_sectors(layout) + layout.sectors_per_cluster, g.sectors())
                    << C_NEWVOL_200::filesystem_tag(fs) << " expandable " << grow << " L " << l << ": "
                    << minimum << " KB";
            }
        }
    }
}

TEST(NewVolumeLimits, ChoicesAndTheirTexts) {
    EXPECT_EQ(C_NEWVOL_200::filesystem_tag(3), "FAT32");
    EXPECT_EQ(C_NEWVOL_200::filesystem_name(3), "FAT 32");
    EXPECT_EQ(C_NEWVOL_200::filesystem_name(0), "Automatic");
    EXPECT_EQ(C_NEWVOL_200::filesystem_tag(6), "");
    EXPECT_EQ(C_NEWVOL_200::filesystem_name(-1), "");

    C_NEWVOL_200 nv;
    EXPECT_EQ(nv.encryption_type(), 20);
    EXPECT_EQ(nv.header_kb, 4u);
    EXPECT_EQ(nv.expandable, 1);
    nv.encryption_type(14);  // no cipher routine: refused
    EXPECT_EQ(nv.encryption_type(), 20);
    nv.encryption_type(1);
    EXPECT_EQ(nv.encryption_type(), 1);
    EXPECT_EQ(nv.cipher, cipher_routine_for_type(1));
    nv.description("");
    EXPECT_EQ(nv.description(), "");
    nv.description(std::string(80, 'd').c_str());
    EXPECT_EQ(nv.description(), std::string(63, 'd'));

    // The expand limit is clamped into the file system's range; a file system without
    // growth clears expandable.
    nv.expand_limit(30);
    // 30 comes down to 11, the top for FAT 16; the 0 set next is raised to 9, the bottom for FAT
    // 32.
    nv.filesystem(FS_FAT16, "/tmp");
    EXPECT_EQ(nv.expand_limit(), 11u);
    nv.expand_limit(0);
    nv.filesystem(FS_FAT32, "/tmp");
    EXPECT_EQ(nv.expand_limit(), 9u);
    EXPECT_EQ(nv.expandable, 1);
    nv.filesystem(FS_NTFS, "/tmp");
    EXPECT_EQ(nv.expandable, 0);
    EXPECT_EQ(nv.maximum_size_kb("/tmp"), 0x7FFFFFFCu);
    nv.filesystem(9, "/tmp");
    EXPECT_EQ(nv.filesystem(), FS_NTFS);
    nv.filesystem(FS_FAT12, "/tmp");
    // expandable is still 0 from the NTFS step, so this is the limit for a fixed FAT 12: 8192 KB,
    // the same bound VerifySize steps over with 8196.
    EXPECT_EQ(nv.maximum_size_kb("/tmp"), 8192u);
    nv.filesystem(FS_AUTOMATIC, "/tmp");  // an ext4/tmpfs host takes the largest layout
    EXPECT_EQ(nv.max_expand_limit("/tmp"), 21u);

    nv.auto_expand_percent(83);
    EXPECT_EQ(nv.auto_expand_percent(), 80);
    nv.auto_shrink_percent(41);
    EXPECT_EQ(nv.auto_shrink_percent(), 0);
}

struct VerifyCase {
    const char* what;
    int filesystem;
    bool expandable;
    uint32_t expand_limit;
    uint64_t size_kb;
    VOLUME_ERROR result;
};

// The rows sit close to a boundary, and the code tells which check refused. 0x7FFFFFFD is one past
// the largest layout. 1 << 33 has nothing but zeros in its low 32 bits, so cutting it to 32 bits
// would turn an unsupported size into a missing one. Limit 5 takes 32768 KB but not 32772. The
// last row is within the layouts yet asks for nearly 2 TB, so it expects less than that to be free
// under /tmp.
TEST(NewVolumeLimits, VerifySize) {
    const VerifyCase cases[] = {
        {"no size", FS_AUTOMATIC, false, 0, 0, VE_SIZE_MISSING},
        {"beyond every layout", FS_NONE, false, 0, 0x7FFFFFFD, VE_SIZE_UNSUPPORTED},
        {"beyond 32 bits", FS_NONE, false, 0, uint64_t{1} << 33, VE_SIZE_UNSUPPORTED},
        {"below the floor", FS_NONE, false, 0, 11, VE_SIZE_TOO_SMALL},
        {"below FAT 16", FS_FAT16, false, 0, 2128, VE_SIZE_TOO_SMALL},
        {"smallest FAT 12", FS_FAT12, false, 0, 12, VE_SUCCESS},
        {"beyond FAT 12", FS_FAT12, false, 0, 8196, VE_SIZE_UNSUPPORTED},
        {"beyond the expand limit", FS_FAT16, true, 5, 32772, VE_SIZE_EXCEEDS_LIMIT},
        {"at the expand limit", FS_FAT16, true, 5, 32768, VE_SUCCESS},
        {"more than the host holds", FS_NONE, false, 0, 0x7FFFFFF0, VE_SIZE_TOO_LARGE},
    };
    for (const VerifyCase& c : cases) {
        C_NEWVOL_200 nv;
        nv.expandable = c.expandable;
        nv.expand_limit(c.expand_limit);
        nv.filesystem(c.filesystem, "/tmp");
        EXPECT_EQ(nv.verify_size(c.size_kb, "/tmp/new.vmkv"), c.result) << c.what;
    }
}

// Opens a new volume as every program will: the header, the password, then the image
// decrypted by the engine into a plain image file beside it.
struct Opened {
    // Copied out because the C_HEADER is a local of open_and_decrypt and gone when the test looks.
    S_HDR_200 fixed{};
    std::vector<uint16_t> chunk_types;
    std::string serial;
    uint16_t change_days = 0;
    uint8_t min_length = 0;
};

::testing::AssertionResult open_and_decrypt(const std::string& path, const char* password, const std::string& plain,
                                            Opened* out) {
    C_HEADER h;
    if (const VOLUME_ERROR e = h.open(path.c_str(), 1)) return ::testing::AssertionFailure() << "open " << e;
    C_CHUNK_PASS* chunk = nullptr;
    if (const VOLUME_ERROR e = h.decrypt_by_password(&chunk, password))
        return ::testing::AssertionFailure() << "decrypt_by_password " << e;
    out->fixed = h.image().fixed();
    for (size_t i = 0; i < h.image().chunk_total(); ++i) out->chunk_types.push_back(h.image().chunk(i)->type());
    char serial[64] = {};
    h.GetSerialNumberString(serial, sizeof serial);
    out->serial = serial;
    out->change_days = h.password_change_days();
    out->min_length = h.min_password_length();

    C_VOLUME_SECTORS sectors;
    if (const VOLUME_ERROR e = sectors.set_key(h.encryption_type(), h.key()))
        return ::testing::AssertionFailure() << "set_key " << e;
    const uint64_t count = uint64_t{h.sectors_per_track()} * h.tracks_per_cylinder() * h.cylinders();
    const uint64_t image_size = count * 512;
    // The file must be exactly header plus geometry: a volume cut short or grown past its last
    // cylinder is reported before a sector is decrypted.
    if (file_size(path) != h.header_size() + image_size)
        return ::testing::AssertionFailure() << "volume of " << file_size(path) << " bytes for " << count << " sectors";
    // The file system's own sectors, as its boot sector counts them: enough for fsck and
    // mdir (the free space of a new volume is random, and free).
    std::vector<uint8_t> boot = read_file(path, h.header_size(), 512);
    if (boot.size() != 512 || !sectors.decrypt(boot.data(), 1, 0)) return ::testing::AssertionFailure() << "decrypt";
    const uint64_t reserved = boot[14] | boot[15] << 8;
    const uint64_t fats = boot[16];
    // Root directory entries are 32 bytes, 16 to a sector, so 512 entries take 32 sectors. FAT 32
    // has 0 here, as its root directory is in the data area.
    const uint64_t root_sectors = (boot[17] | boot[18] << 8) / 16u;
    uint64_t fat_sectors = boot[22] | boot[23] << 8;
    // The 16-bit FAT size is 0 on FAT 32, which keeps a 32-bit one at offset 36.
    if (fat_sectors == 0) fat_sectors = vmk::load_le32(boot.data() + 36);
    // One cluster (byte 13) is added for the first data cluster, where a new FAT 32 volume has its
    // root directory. The cap at count keeps a wrong boot sector from asking for sectors past the
    // end.
    const uint64_t used = std::min<uint64_t>(count, reserved + fats * fat_sectors + root_sectors + boot[13]);
    std::vector<uint8_t> image = read_file(path, h.header_size(), used * 512);
    if (image.size() != used * 512 || !sectors.decrypt(image.data(), static_cast<size_t>(used), 0))
        return ::testing::AssertionFailure() << "decrypt";
    write_image(plain, image, image_size);
    return ::testing::AssertionSuccess();
}

struct FsCase {
    const char* what;
    int filesystem;
    uint64_t size_kb;
    bool quick;
    uint8_t partition_type;
};

// FAT 32 is made quick: its smallest fixed volume is already 262408 KB, about 256 MB, and the
// suite repeats it for each cipher type.
const FsCase k_file_systems[] = {
    {"FAT12", FS_FAT12, 1440, false, PARTITION_FAT12},
    {"FAT16", FS_FAT16, 4096, false, PARTITION_FAT16},
    {"FAT32", FS_FAT32, 262408, true, PARTITION_FAT32},
};

class EveryType : public NewVolume, public ::testing::WithParamInterface<std::tuple<FsCase, uint16_t>> {};

// Makes one volume per file system and cipher type, then checks it from both sides: the header
// through C_HEADER and the decrypted image through outside FAT tools.
TEST_P(EveryType, CreatesOpensDecryptsAndChecksClean) {
    if (!have_tool("fsck.fat") || !have_tool("mdir")) GTEST_SKIP() << "dosfstools and mtools needed";
    const auto& [c, type] = GetParam();
    const std::string path = dir.file("Tax Papers.vmkv");
    C_NEWVOL_200 nv;
    nv.encryption_type(type);
    // The setter refuses a type without a cipher routine and keeps the old one, so reading it back
    // makes sure that the intended cipher is tested.
    ASSERT_EQ(nv.encryption_type(), type);
    nv.expandable = 0;
    nv.filesystem(c.filesystem, path.c_str());
    nv.quick = c.quick;
    nv.description("Papers");
    nv.expires = 1;
    nv.min_length = 6;
    ASSERT_EQ(nv.attempt_create_volume(path.c_str(), c.size_kb, k_password), VE_SUCCESS);
    EXPECT_TRUE(std::all_of(std::begin(nv.key), std::end(nv.key), [](uint8_t b) { return b == 0; }))
        << "the key is wiped once the volume is made";

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Opened opened;
    const std::string plain = dir.file("plain.img");
    ASSERT_TRUE(open_and_decrypt(path, k_password, plain, &opened));
    EXPECT_EQ(opened.fixed.partition_type, c.partition_type);
    EXPECT_EQ(opened.fixed.encryption_type.get(), type);
    EXPECT_EQ(std::string(opened.fixed.description), "Papers");
    // The chunks have to be stored in this order; the type of the password chunk is read from nv
    // because it is a setting of the creation.
    const std::vector<uint16_t> order = {CHUNK_CHECK, CHUNK_SALT, static_cast<uint16_t>(nv.pass_chunk_type),
                                         CHUNK_SERIAL};
    EXPECT_EQ(opened.chunk_types, order);
    EXPECT_EQ(opened.serial, nv.serial);
    EXPECT_EQ(std::strlen(nv.serial), 32u);
    // expires = 1 above turns into a change interval of 60 days, while min_length is recorded as
    // given.
    EXPECT_EQ(opened.change_days, 60);
    EXPECT_EQ(opened.min_length, 6);

    EXPECT_EQ(fsck_findings(plain, c.filesystem == FS_FAT32), std::vector<std::string>{});
    // FAT labels are upper case and 11 characters wide, so the ten of the file name get one blank.
    EXPECT_EQ(mdir_label(plain), "TAX PAPERS ");

    C_HEADER wrong;
    ASSERT_EQ(wrong.open(path.c_str(), 1), VE_SUCCESS);
    C_CHUNK_PASS* chunk = nullptr;
    EXPECT_EQ(wrong.decrypt_by_password(&chunk, "not the password"), VE_WRONG_PASSWORD);
}

INSTANTIATE_TEST_SUITE_P(Volumes, EveryType,
                         ::testing::Combine(::testing::ValuesIn(k_file_systems), ::testing::ValuesIn(cipher_types())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).what) + "_type" +
                                    std::to_string(std::get<1>(info.param));
                         });

// One scripted dialogue: typed and ends are read by prompt number, and prompts is how many should
// be asked in all.
struct PromptCase {
    const char* what;
    std::vector<std::string> typed;
    std::vector<int> ends;
    VOLUME_ERROR result;
    size_t prompts;
};

TEST_F(NewVolume, PasswordsThroughThePrompter) {
    // The number of prompts tells where a run ended: an empty first entry and a silent prompter
    // are refused after one, a mismatch after two.
    const PromptCase cases[] = {
        {"entered twice", {"two words", "two words"}, {}, VE_SUCCESS, 2},
        {"verification differs", {"two words", "two wordz"}, {}, VE_VERIFY_MISMATCH, 2},
        {"first prompt cancelled", {}, {PROMPT_CANCELLED}, VE_CANCELLED, 1},
        {"second prompt cancelled", {"two words"}, {PROMPT_ENTERED, PROMPT_CANCELLED}, VE_CANCELLED, 2},
        {"empty first entry", {"", ""}, {}, VE_PASSWORD_INVALID, 1},
        {"no dialog", {}, {PROMPT_SILENT}, VE_PASSWORD_MISSING, 1},
    };
    for (const PromptCase& c : cases) {
        C_NEW_PASSWORD_PROMPTER script;
        script.typed = c.typed;
        script.ends = c.ends;
        set_prompter(&script);
        const std::string path = dir.file("prompted.vmkv");
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT12, path.c_str());
        EXPECT_EQ(nv.attempt_create_volume(path.c_str(), 64, nullptr), c.result) << c.what;
        EXPECT_EQ(script.asked.size(), c.prompts) << c.what;
        EXPECT_EQ(script.asked[0], "Enter new volume password (new)") << c.what;
        if (c.prompts > 1) {
            EXPECT_EQ(script.asked[1], "Verify new password (new)") << c.what;
        }
        if (c.result == VE_SUCCESS) {
            C_HEADER h;
            // Opened with 1 and not 0: unlocking a volume opened with 0 leaves a :Backup side
            // file, as a later test relies on, and the folder would not be empty below.
            ASSERT_EQ(h.open(path.c_str(), 1), VE_SUCCESS);
            C_CHUNK_PASS* chunk = nullptr;
            EXPECT_EQ(h.decrypt_by_password(&chunk, "two words"), VE_SUCCESS);
            std::filesystem::remove(path);
        }
        EXPECT_TRUE(dir_empty()) << c.what;
    }

    // Silent runs never ask; a given password is checked as a typed one is.
    C_NEW_PASSWORD_PROMPTER script;
    set_prompter(&script);
    C_UI::silent(1);
    C_NEWVOL_200 nv;
    EXPECT_EQ(nv.attempt_create_volume(dir.file("silent.vmkv").c_str(), 64, nullptr), VE_PASSWORD_MISSING);
    EXPECT_TRUE(script.asked.empty());
    // Empty and null differ: null means not given, which a silent run reports as missing, while an
    // empty text is given and invalid. 256 characters are too many.
    EXPECT_EQ(nv.attempt_create_volume(dir.file("silent.vmkv").c_str(), 64, ""), VE_PASSWORD_INVALID);
    EXPECT_EQ(nv.attempt_create_volume(dir.file("silent.vmkv").c_str(), 64, std::string(256, 'p').c_str()),
              VE_PASSWORD_INVALID);
    EXPECT_TRUE(dir_empty());
}

TEST_F(NewVolume, ExistingFileIsRefusedAndUntouched) {
    const std::string path = dir.file("taken.vmkv");
    write_file(path, {'k', 'e', 'e', 'p'});
    write_file(path + ":Backup", {'o', 'w', 'n'});
    const std::string link = dir.file("link.vmkv");
    ASSERT_EQ(symlink(dir.file("absent").c_str(), link.c_str()), 0);
    C_NEWVOL_200 nv;
    EXPECT_EQ(nv.attempt_create_volume(path.c_str(), 64, k_password), VE_FILE_EXISTS);
    EXPECT_EQ(read_file(path), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(read_file(path + ":Backup"), (std::vector<uint8_t>{'o', 'w', 'n'})) << "the volume's own side file";
    // A dangling link is a taken name too: creating through it would write elsewhere.
    EXPECT_EQ(nv.attempt_create_volume(link.c_str(), 64, k_password), VE_FILE_EXISTS);
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
    EXPECT_EQ(nv.attempt_create_volume(nullptr, 64, k_password), VE_FILENAME_MISSING_NEW);
    EXPECT_EQ(nv.attempt_create_volume("", 64, k_password), VE_FILENAME_MISSING_NEW);
}

// A name that cannot be looked at is no file that exists: it cannot be created (126). (A
// folder closed to the person is the ordinary user's runs' part: root looks into it.)
TEST_F(NewVolume, NameThatCannotBeLookedAtCannotBeCreated) {
    const std::string blocker = dir.file("a file");
    write_file(blocker, {'x'});
    // 295 characters plus .vmkv make a name of 300, over the usual limit of 255; 200 and 4000 with
    // a slash between them pass the 4096 of PATH_MAX.
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"a name of 300 characters", dir.file(std::string(295, 'n') + ".vmkv")},
        {"a path of more than PATH_MAX", dir.file(std::string(200, 'd') + "/" + std::string(4000, 'e'))},
    };
    C_NEWVOL_200 nv;
    for (const auto& c : cases) {
        EXPECT_EQ(nv.attempt_create_volume(c.path.c_str(), 64, k_password), 126) << c.what;
    }
    // Inside a file: the name is not found, and the creation cannot make it.
    EXPECT_EQ(nv.attempt_create_volume((blocker + "/v.vmkv").c_str(), 64, k_password), 126);
    EXPECT_EQ(read_file(blocker), (std::vector<uint8_t>{'x'}));
}

// A side file outlives its deleted volume; a new volume of that name starts without it,
// whether the creation ends made or cancelled.
TEST_F(NewVolume, DeadVolumesSideFileGoesBeforeTheNewHeader) {
    const std::string path = dir.file("reused.vmkv");
    const std::string side = path + ":Backup";
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "made");
        std::filesystem::remove(path);
        {
            C_NEWVOL_200 dead;
            dead.filesystem(FS_FAT12, path.c_str());
            // The dead volume gets a password of its own, so a leftover backup taken for the new
            // header could not open with k_password.
            ASSERT_EQ(dead.attempt_create_volume(path.c_str(), 64, "dead volume"), VE_SUCCESS);
            C_HEADER h;
            // Opened with 0 and unlocked, which is what leaves the side file; the ASSERT below
            // makes sure there is one to be got rid of.
            ASSERT_EQ(h.open(path.c_str(), 0), VE_SUCCESS);
            ASSERT_EQ(h.decrypt_by_password(nullptr, "dead volume"), VE_SUCCESS);
        }
        ASSERT_TRUE(std::filesystem::exists(side));
        std::filesystem::remove(path);

        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT12, path.c_str());
        int reports = 0;
        if (cancel) {
            // Cancelled at the second report, once the new header is written.
            nv.progress = [](uintptr_t context, int, int) { return ++*reinterpret_cast<int*>(context) < 2 ? 1 : 0; };
            // The counter is incremented before the comparison: report 1 returns 1, report 2
            // returns 0.
            nv.context = reinterpret_cast<uintptr_t>(&reports);
        }
        EXPECT_EQ(nv.attempt_create_volume(path.c_str(), 64, k_password), cancel ? VE_CANCELLED : VE_SUCCESS);
        EXPECT_FALSE(std::filesystem::exists(side));
        if (cancel) {
            EXPECT_TRUE(dir_empty());
            continue;
        }
        C_HEADER h;
        ASSERT_EQ(h.open(path.c_str(), 0), VE_SUCCESS);
        // Asked before the password is given, as unlocking a volume opened with 0 makes a new
        // backup.
        EXPECT_EQ(h.IsKnownGoodHeaderBackupAvailable(), 0);
        EXPECT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
    }
}

struct CancelLog {
    int calls = 0;
    int cancel_at = 0;
    static int routine(uintptr_t context, int, int) {
        auto* self = reinterpret_cast<CancelLog*>(context);
        // Counts from 0, as the increment comes after the comparison: cancel_at 0 stops the first
        // report, 3 the fourth. Calls after the cancelling one would get 1 again.
        return self->calls++ == self->cancel_at ? 0 : 1;
    }
};

TEST_F(NewVolume, CancelAnywhereLeavesNoFile) {
    // At the first report (file just made), during the file system, during the random fill.
    for (int at : {0, 1, 3}) {
        CancelLog log;
        log.cancel_at = at;
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT16, dir.path().c_str());
        nv.expandable = 0;
        nv.progress = &CancelLog::routine;
        nv.context = reinterpret_cast<uintptr_t>(&log);
        EXPECT_EQ(nv.attempt_create_volume(dir.file("cancelled.vmkv").c_str(), 65536, k_password), VE_CANCELLED)
            << at;
        // Proves that the chosen report was reached, so the cancellation came from this routine at
        // that point.
        EXPECT_GT(log.calls, at);
        EXPECT_TRUE(dir_empty()) << at;
    }
}

TEST_F(NewVolume, NtfsWithoutTheDriverMakesNoFile) {
    // A runtime folder of our own, where no driver daemon runs.
    ::setenv("VELLUMARK_RUNTIME_DIR", dir.file("rt").c_str(), 1);
    C_NEWVOL_200 nv;
    const std::string path = dir.file("ntfs.vmkv");
    nv.filesystem(FS_NTFS, path.c_str());
    EXPECT_EQ(nv.attempt_create_volume(path.c_str(), 8192, k_password), VE_DRIVER_NOT_INSTALLED);
    ::unsetenv("VELLUMARK_RUNTIME_DIR");
    // Looking for the driver may leave things in the runtime folder; it is cleared so that
    // dir_empty speaks for the volume alone.
    std::filesystem::remove_all(dir.file("rt"));
    EXPECT_TRUE(dir_empty());
}

// Stands in for the driver's mount; counts what reached it.
class C_NO_DRIVE_MOUNT final : public C_FORMAT_MOUNT {
public:
    // Refuses at the first step, before a file is made; the count shows whether the size check let
    // the request through.
    VOLUME_ERROR ready() override {
        ++asked;
        return VE_NO_DRIVE_AVAILABLE;
    }
    VOLUME_ERROR mount(const std::string&, const char*, std::string*) override { return VE_NO_DRIVE_AVAILABLE; }
    void dismount() override {}
    int asked = 0;
};

// What the wizard's Size page refuses (NTFS below 5 MB, its code 177), an unattended
// create refuses too, before anything is made.
TEST_F(NewVolume, NtfsBelowItsMinimumIsRefusedAsTheWizardRefusesIt) {
    // The limit is 5 * 1024 = 5120 KB; 5116 is the next smaller multiple of 4 and still gets 177
    // with the mount not asked.
    const struct {
        uint64_t size_kb;
        VOLUME_ERROR expected;
        int mounts_asked;
    } cases[] = {
        {1024, 177, 0},
        {5116, 177, 0},
        {5120, VE_NO_DRIVE_AVAILABLE, 1},  // the smallest NTFS goes on to the mount
    };
    for (const auto& c : cases) {
        // Declared before nv, so the mount that nv points to is destroyed after it.
        C_NO_DRIVE_MOUNT mount;
        C_NEWVOL_200 nv;
        const std::string path = dir.file("small ntfs.vmkv");
        nv.filesystem(FS_NTFS, path.c_str());
        nv.format_mount(&mount);
        EXPECT_EQ(nv.attempt_create_volume(path.c_str(), c.size_kb, k_password), c.expected) << c.size_kb;
        EXPECT_EQ(mount.asked, c.mounts_asked) << c.size_kb;
        EXPECT_TRUE(dir_empty()) << c.size_kb;
    }
}

// A brand that holds an administrator key: its chunk is 2072 bytes and does not fit a
// 1 KB header, and the creation ends with 127 and no file.
class C_TEST_BRAND final : public C_VOLUME_BRAND {
public:
    bool loaded() const override { return true; }
    VOLUME_ERROR make_volume_key(uint8_t* pub, uint8_t* shared) override {
        // Different fill bytes for the public and the shared part let the test see which one ended
        // up as the volume key.
        std::memset(pub, 0x11, BRAND_DH_SIZE);
        std::memset(shared, 0x5C, BRAND_DH_SIZE);
        return VE_SUCCESS;
    }
    VOLUME_ERROR make_admin_chunk(const uint8_t* pub, const uint8_t*, std::unique_ptr<C_CHUNK>* chunk) override {
        *chunk = make_new_chunk(CHUNK_ADMIN);
        std::memcpy((*chunk)->data() + C_CHUNK_ADMIN::k_public_offset, pub, C_CHUNK_ADMIN::k_public_size);
        return VE_SUCCESS;
    }
};

TEST_F(NewVolume, BrandedVolumeGetsAdministratorChunkOrHeaderFull) {
    C_TEST_BRAND brand;
    set_library_brand(&brand);
    const std::string path = dir.file("branded.vmkv");
    {
        C_NEWVOL_200 nv;
        // The second creation below keeps the default 4 KB header, 4096 bytes, where the 2072 of
        // the chunk fit.
        nv.header_kb = 1;
        nv.filesystem(FS_FAT12, path.c_str());
        EXPECT_EQ(nv.attempt_create_volume(path.c_str(), 64, k_password), VE_HEADER_FULL);
        EXPECT_TRUE(dir_empty());
    }
    C_NEWVOL_200 nv;
    nv.filesystem(FS_FAT12, path.c_str());
    ASSERT_EQ(nv.attempt_create_volume(path.c_str(), 64, k_password), VE_SUCCESS);
    C_HEADER h;
    ASSERT_EQ(h.open(path.c_str(), 1), VE_SUCCESS);
    EXPECT_EQ(h.has_backdoor(), 1);
    C_CHUNK_PASS* chunk = nullptr;
    ASSERT_EQ(h.decrypt_by_password(&chunk, k_password), VE_SUCCESS);
    // The key is the shared secret cut to the type's length.
    EXPECT_EQ(h.key()[0], 0x5C);
    EXPECT_EQ(h.key()[h.key_length() - 1], 0x5C);
}

// A host file system that fills up while the volume is written: 20 or 21, and the file is
// gone. The filler stands for another program taking the space after the size check.
TEST_F(NewVolume, FullHostDiskLeavesNoFile) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string mnt = dir.file("host");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
    // Unmounts on the way out, also after a failed ASSERT, so the temporary folder is not left
    // with a mount inside.
    ScopedUnmount unmount{mnt};

    struct Filler {
        std::string path;
        static int routine(uintptr_t context, int, int) {
            auto* self = reinterpret_cast<Filler*>(context);
            // Writes 2 MB at the first report and then finds the file there. Of the 4 MB host
            // about 2048 KB remain, less than the 3000 KB that passed the size check before.
            if (!std::filesystem::exists(self->path)) write_file(self->path, std::vector<uint8_t>(2 << 20, 0xF1));
            return 1;
        }
    };
    for (bool quick : {false, true}) {
        Filler filler{mnt + "/filler"};
        C_NEWVOL_200 nv;
        nv.quick = quick;
        nv.expandable = 0;
        nv.filesystem(FS_FAT16, mnt.c_str());
        nv.progress = &Filler::routine;
        nv.context = reinterpret_cast<uintptr_t>(&filler);
        const std::string path = mnt + "/full.vmkv";
        const VOLUME_ERROR e = nv.attempt_create_volume(path.c_str(), 3000, k_password);
        EXPECT_TRUE(e == VE_DISK_ERROR || e == VE_DISK_TOO_LARGE) << "quick " << quick << ": " << e;
        EXPECT_FALSE(std::filesystem::exists(path)) << "quick " << quick;
        std::filesystem::remove(filler.path);
        // With the room checked first, the same size on the full host is refused at once.
        write_file(filler.path, std::vector<uint8_t>(2 << 20, 0xF1));
        EXPECT_EQ(nv.attempt_create_volume(path.c_str(), 3000, k_password), VE_SIZE_TOO_LARGE);
        std::filesystem::remove(filler.path);
        EXPECT_TRUE(std::filesystem::is_empty(mnt));
    }
}

// A host that is not NTFS-like (a FAT image, mounted by the kernel or, where the kernel
// has no FAT, served by our own FAT server) limits the automatic layout to 4 GB (expand
// limit 12).
TEST_F(NewVolume, FatHostLimitsAutomaticGrowth) {
    if (!have_tool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is not installed";
    const std::string image = dir.file("host.img");
    const std::string mnt = dir.file("fat");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    ASSERT_EQ(run(vmk_test::outside_tool("mkfs.fat") + " -C '" + image + "' 2048").status, 0);
    vmk_test::FatDriveServer server(VMKFATDRIVE_PATH);
    // The kernel mount is tried by root alone; any failure, such as a kernel without FAT, falls
    // back to the server.
    const bool kernel = geteuid() == 0 && run("mount -o loop '" + image + "' '" + mnt + "'").status == 0;
    if (!kernel) {
        ASSERT_TRUE(server.start(image, mnt)) << "vmkfatdrive did not mount " << mnt;
    }
    // Empty when the server made the mount, since server.stop() ends that one below.
    ScopedUnmount unmount{kernel ? mnt : ""};

    const std::string path = mnt + "/v.vmkv";
    C_NEWVOL_200 nv;
    nv.expand_limit(21);
    nv.filesystem(FS_AUTOMATIC, path.c_str());
    EXPECT_EQ(nv.max_expand_limit(path.c_str()), 12u);
    EXPECT_EQ(nv.expand_limit(), 12u);
    // 1 << 22 KB is 4194304 KB, the 4 GB that expand limit 12 stands for here.
    EXPECT_EQ(nv.maximum_size_kb(path.c_str()), uint32_t{1} << 22);
    nv.expand_limit(21);  // set past the host's maximum behind the setter's back
    // The smallest volume of limit 21 lies beyond what this host takes; an NTFS-like host
    // takes it.
    EXPECT_EQ(nv.verify_size(4325444, path.c_str()), VE_SIZE_UNSUPPORTED);
    // 4325444 is the minimum of limit 21 in MinimumSizes and lies above the 4194304 that the FAT
    // host allows. The host is judged anew from the path given to the call, so the same object
    // accepts the size here.
    EXPECT_EQ(nv.verify_size(4325444, dir.file("v.vmkv").c_str()), VE_SUCCESS);
    if (!kernel) {
        EXPECT_EQ(server.stop(), 0);
    }
}

}  // namespace
