/*
 * Drives C_HEADER against real volume files: sharing, unlocking, setters, geometry, password age,
 * the side file with its header copies, and the mount records. A test makes a volume from a
 * recipe, edits its bytes or opens it, and checks the returned codes, the file and what the
 * prompter was asked. The usual order is open, unlock, change, write_changes. A header holds its
 * file until it is destroyed, and the side file gets its copies from headers that were unlocked
 * and then closed, so the inner braces are part of the tested sequence. The prompter is global and
 * has to be reset before the local one it points to goes away.
 */
#include "engine/header/header.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <future>
#include <fstream>
#include <string>
#include <thread>

#include "engine/header/header_backup.h"
#include "engine/header/tests/backup_fixture.h"
#include "engine/prompts/prompter.h"
#include "engine/volume/new_volume.h"
#include "engine/volume/tests/volume_fixture.h"
#include "platform/files/file_util.h"
#include "platform/files/host_file.h"
#include "platform/tests/outside_tool.h"

using namespace vmk_test;

namespace {

// The count includes the entries for the directory itself, its parent and the descriptor that
// opendir uses, so just the difference between two calls means something.
int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
}

// Gives a test a fresh volume made from the default recipe. A test that needs another kind alters
// recipe_ and makes a second volume. dir_ is declared first and therefore destroyed last.
class HeaderTest : public ::testing::Test {
protected:
    void SetUp() override { v_ = make_volume(dir_ / "v.vmkv", recipe_); }
    TempDir dir_;
    VolumeRecipe recipe_;
    Volume v_;
};

TEST_F(HeaderTest, OpenModesOnRealFiles) {
    {
        // The writer stays open to the end of the block, and the two later opens have to fail
        // because of it. The block then releases the file for the next one.
        C_HEADER writer;
        ASSERT_EQ(writer.open(v_.path.c_str(), 0), VE_SUCCESS);
        C_HEADER second;
        EXPECT_EQ(second.open(v_.path.c_str(), 0), VE_CANNOT_OPEN_FILE) << "second writer";
        C_HEADER reader;
        EXPECT_EQ(reader.open(v_.path.c_str(), 1), VE_CANNOT_OPEN_FILE) << "reader beside a writer";
    }
    {
        C_HEADER r1, r2;
        EXPECT_EQ(r1.open(v_.path.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(r2.open(v_.path.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(r2.read_only(), 1);
        C_HEADER writer;
        // The code differs from the one for a second writer: the file can be opened here, but just
        // for reading. The readers never let go in this test, so the wait for them has to end by
        // itself.
        EXPECT_EQ(writer.open(v_.path.c_str(), 0), VE_READ_ONLY_FILE) << "writer beside readers";
    }
    C_HEADER missing;
    EXPECT_EQ(missing.open((dir_ / "none.vmkv").c_str(), 0), VE_CANNOT_OPEN_FILE);
    C_HEADER unnamed;
    EXPECT_EQ(unnamed.open(nullptr, 0), VE_FILENAME_MISSING);
    C_HEADER folder;
    EXPECT_EQ(folder.open(dir_.path().c_str(), 1), VE_CANNOT_OPEN_FILE);
    // An ordinary open of a FIFO for reading blocks until someone opens it for writing, and nobody
    // does here.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    C_HEADER fifo;
    EXPECT_EQ(fifo.open((dir_ / "fifo").c_str(), 1), VE_CANNOT_OPEN_FILE) << "a FIFO must not hang the open";
}

// An immutable file refuses writing: 129 and no descriptor left behind; read-only works.
TEST_F(HeaderTest, ImmutableFileOpensReadOnly) {
    // Setting the flag needs root and a file system that supports it; where it cannot be set, the
    // test is skipped and not failed.
    if (system(("chattr +i '" + v_.path + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the file system of /tmp keeps no immutable flag (or not root)";
    const int before = open_descriptors();
    {
        C_HEADER h;
        EXPECT_EQ(h.open(v_.path.c_str(), 0), VE_READ_ONLY_FILE);
    }
    // The refused open may have got as far as a descriptor before it failed, and that one has to
    // be closed again.
    EXPECT_EQ(open_descriptors(), before);
    {
        C_HEADER h;
        EXPECT_EQ(h.open(v_.path.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
        h.description("changed");
        EXPECT_EQ(h.write_changes(), VE_SUCCESS) << "read-only: nothing written, no failure";
    }
    // The flag must be gone before the directory is removed, because an immutable file cannot be
    // deleted, not even by root.
    ASSERT_EQ(system(("chattr -i '" + v_.path + "'").c_str()), 0);
}

// Another program reading the header holds the file only for a moment: a writer beside it
// waits and opens writable, where settling for read-only would let two opens of one volume
// both be mounted. A writer holding the file is not waited for.
TEST_F(HeaderTest, WriterWaitsOutABriefReader) {
    std::promise<void> holding;
    std::thread reader([&] {
        HostFile file;
        ASSERT_EQ(file.open_existing(v_.path, false, HostFile::SHARE_READ), 0);
        holding.set_value();
        // The file closes when the lambda ends. The 150 ms must stay below the time that open is
        // willing to wait for readers.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    // Makes sure that the reader holds the file before the writer tries; otherwise the writer
    // could come first and nothing would be waited for.
    holding.get_future().wait();
    {
        C_HEADER writer;
        EXPECT_EQ(host_file_held_by(v_.path), HOST_HELD_BY::readers);
        EXPECT_EQ(writer.open(v_.path.c_str(), 0), VE_SUCCESS);
        EXPECT_EQ(writer.read_only(), 0);
        EXPECT_EQ(host_file_held_by(v_.path), HOST_HELD_BY::writer);
        C_HEADER second;
        // A writer holds the file now, so this open fails where the one above waited.
        EXPECT_EQ(second.open(v_.path.c_str(), 0), VE_CANNOT_OPEN_FILE);
    }
    // The reader has to be finished before the file can be expected to have no holder.
    reader.join();
    EXPECT_EQ(host_file_held_by(v_.path), HOST_HELD_BY::none);
    EXPECT_EQ(host_file_held_by(dir_ / "none.vmkv"), HOST_HELD_BY::unknown);
}

TEST_F(HeaderTest, OpenChecksTheFile) {
    const auto good = read_all(v_.path);
    // 200 bytes cut into the fixed part, while 3000 bytes hold it but not the whole header. Byte
    // 129 is the high byte of the version, so 0x300 becomes 0x100. Byte 256 + 20 lies in the body
    // of the first chunk, where its checksum notices the flipped bit.
    const struct {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        VOLUME_ERROR expect;
    } cases[] = {
        {"short file", [](std::vector<uint8_t>& b) { b.resize(200); }, VE_NOT_A_VOLUME},
        {"header shorter than its size", [](std::vector<uint8_t>& b) { b.resize(3000); }, VE_NOT_A_VOLUME},
        {"version 0x100", [](std::vector<uint8_t>& b) { b[129] = 1; }, VE_INCOMPATIBLE_VERSION},
        {"size 4095", [](std::vector<uint8_t>& b) { vmk::store_le16(&b[130], 4095); }, VE_NOT_A_VOLUME},
        {"magic", [](std::vector<uint8_t>& b) { b[96] = 'b'; }, VE_NOT_A_VOLUME},
        {"type 4", [](std::vector<uint8_t>& b) { vmk::store_le16(&b[196], 4); }, VE_UNSUPPORTED_ENCRYPTION},
        {"type 99", [](std::vector<uint8_t>& b) { vmk::store_le16(&b[196], 99); }, VE_UNSUPPORTED_ENCRYPTION},
        {"chunk bit", [](std::vector<uint8_t>& b) { b[256 + 20] ^= 4; }, VE_DAMAGED},
    };
    for (const auto& c : cases) {
        // Damage is applied to a copy, and the whole file is written again for each case, so
        // faults do not add up.
        auto bytes = good;
        c.damage(bytes);
        write_all(v_.path, bytes);
        C_HEADER h;
        EXPECT_EQ(h.open(v_.path.c_str(), 1), c.expect) << c.what;
    }
}

TEST_F(HeaderTest, DecryptGuards) {
    C_HEADER h;
    ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
    EXPECT_EQ(h.decrypt_by_password(nullptr, nullptr), VE_PASSWORD_MISSING);
    EXPECT_EQ(h.decrypt_by_backdoor(nullptr, nullptr, nullptr), VE_INCOMPATIBLE_VERSION) << "no recovery data";
    EXPECT_EQ(h.has_backdoor(), 0);
    EXPECT_EQ(h.min_password_length(), 1);
    EXPECT_EQ(h.max_password_length(), 255);
    // change_password needs an unlocked header, and decrypt_by_password below an opened one.
    // Called too early, both return VE_INTERNAL.
    EXPECT_EQ(h.change_password("x"), VE_INTERNAL);

    C_HEADER empty;
    EXPECT_EQ(empty.decrypt_by_password(nullptr, "pw"), VE_INTERNAL);
}

TEST_F(HeaderTest, SettersRoundAndClamp) {
    C_HEADER h;
    ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
    // Values are rounded down to a multiple of 5: 77 gives 75 for expanding and 23 gives 20 for
    // shrinking. One outside the range of a setting gives 0 and not the nearest limit, as 49 and
    // 100 do for expanding and 41 does for shrinking.
    const struct {
        uint8_t in, expand, shrink;
    } cases[] = {{77, 75, 0}, {100, 0, 0}, {49, 0, 0},  {50, 50, 0}, {99, 95, 0},
                 {41, 0, 0},  {5, 0, 5},   {23, 0, 20}, {4, 0, 0}};
    for (const auto& c : cases) {
        h.auto_expand_percent(c.in);
        EXPECT_EQ(h.auto_expand_percent(), c.expand) << int(c.in);
        h.auto_shrink_percent(c.in);
        EXPECT_EQ(h.auto_shrink_percent(), c.shrink) << int(c.in);
    }
    h.auto_size_notify(7);
    EXPECT_EQ(h.auto_size_notify(), 1);
    h.description(std::string(80, 'd').c_str());
    EXPECT_EQ(h.description(), std::string(63, 'd'));
    EXPECT_EQ(h.is_changed(), 1);
    EXPECT_EQ(h.write_changes(), VE_UNSUPPORTED_ENCRYPTION) << "nothing is written before an unlock";
    // Setters work on a locked header, but storing their values needs the unlock. The same
    // write_changes call then succeeds and clears the changed state.
    ASSERT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
    EXPECT_EQ(h.write_changes(), VE_SUCCESS);
    EXPECT_EQ(h.is_changed(), 0);
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

// A description longer than its 63 bytes ends between two characters: one that would
// cross the limit is left out whole, by the header's setter and by a new volume's.
TEST_F(HeaderTest, DescriptionsAreCutBetweenCharacters) {
    // kept counts bytes, not characters. 62 letters and a 2-byte character make 64 bytes; a cut at
    // 63 would split the character, so 62 remain. 22 three-byte characters make 66 bytes and are
    // cut to 63, which is exactly 21 of them, while 2-byte characters can fill no more than 62.
    const struct {
        std::string text;
        size_t kept;
    } cases[] = {
        {std::string(63, 'a'), 63},
        {std::string(61, 'a') + "\u00e9", 63},          // a 2-byte character ending at the limit
        {std::string(62, 'a') + "\u00e9", 62},          // ... across it
        {std::string(61, 'a') + "\u20ac", 61},          // 3 bytes across
        {std::string(62, 'a') + "\u20ac", 62},
        {std::string(60, 'a') + "\U0001F600", 60},      // 4 bytes across
        {std::string(59, 'a') + "\U0001F600x", 63},
        {repeat("\u20ac", 21), 63},
        {repeat("\u20ac", 22), 63},
        {repeat("\u00e9", 40), 62},
    };
    C_HEADER h;
    ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string expect = c.text.substr(0, c.kept);
        h.description(c.text.c_str());
        EXPECT_EQ(h.description(), expect);
        EXPECT_EQ(std::string(h.image().fixed().description), expect) << "the field holds the cut text and its zero";
        C_NEWVOL_200 nv;
        nv.description(c.text.c_str());
        EXPECT_EQ(nv.description(), expect);
    }
}

// A description field written elsewhere that fills all 64 bytes reads as whole characters.
TEST_F(HeaderTest, FullDescriptionFieldReadsAsWholeCharacters) {
    // The last byte of the field is given up for the zero, which can split a character: 62 letters
    // and a 2-byte one fill all 64 bytes, and after the cut at 63 the remaining half goes too,
    // leaving 62. In the last case 59 + 4 bytes end exactly at 63, so both characters stay.
    const struct {
        std::string field;  // 64 bytes, no zero
        std::string expect;
    } cases[] = {
        {std::string(63, 'a') + "b", std::string(63, 'a')},
        {std::string(62, 'a') + "\u00e9", std::string(62, 'a')},
        {std::string(61, 'a') + "\u20ac", std::string(61, 'a')},
        {std::string(59, 'a') + "\u00e9\u00e9" + "b", std::string(59, 'a') + "\u00e9\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        ASSERT_EQ(c.field.size(), 64u);
        std::vector<uint8_t> bytes = read_all(v_.path);
        // Written straight into the file, as the setter would shorten the text. Nothing has to be
        // recomputed, because the description is not covered by a chunk's checksum.
        std::memcpy(bytes.data() + offsetof(S_HDR_200, description), c.field.data(), 64);
        write_all(v_.path, bytes);
        C_HEADER h;
        ASSERT_EQ(h.open(v_.path.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.description(), c.expect);
    }
}

TEST_F(HeaderTest, SerialChunkIsAddedOnceAtUnlock) {
    recipe_.with_serial = false;
    v_ = make_volume(dir_ / "noserial.vmkv", recipe_);
    char serial[64];
    {
        C_HEADER h;
        ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
        // Without a serial chunk the call returns 0 and still leaves an empty string in the
        // buffer.
        EXPECT_EQ(h.GetSerialNumberString(serial, sizeof serial), 0);
        EXPECT_STREQ(serial, "");
        ASSERT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
        ASSERT_EQ(h.GetSerialNumberString(serial, sizeof serial), 1);
        EXPECT_EQ(strlen(serial), 32u);
    }
    // write_changes was not called, so the added chunk must have reached the file through the
    // unlock or the close. This header is not unlocked and reads the number from the file.
    C_HEADER h;
    ASSERT_EQ(h.open(v_.path.c_str(), 1), VE_SUCCESS);
    char again[64];
    // A short buffer gets what fits: 9 bytes take 8 digits and the zero, and the call still
    // reports 1.
    ASSERT_EQ(h.GetSerialNumberString(again, 9), 1);
    EXPECT_EQ(std::string(again), std::string(serial, 8));
}

TEST_F(HeaderTest, GeometryFromTheHeaderWhenTheImageIsNotFat) {
    C_HEADER h;
    ASSERT_EQ(h.open(v_.path.c_str(), 1), VE_SUCCESS);
    ASSERT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
    // 1 cylinder * 2 tracks * 32 sectors is the recipe's whole disk of 64 sectors.
    EXPECT_EQ(h.bytes_per_sector(), 512u);
    EXPECT_EQ(h.sectors_per_track(), 32u);
    EXPECT_EQ(h.tracks_per_cylinder(), 2u);
    EXPECT_EQ(h.cylinders(), 1u);
    EXPECT_EQ(h.boot_parameters(), nullptr);

    recipe_.heads = 0;  // no geometry anywhere: cannot be unlocked
    v_ = make_volume(dir_ / "nogeo.vmkv", recipe_);
    C_HEADER g;
    // The open succeeds, as the disk's first sector can be looked at for a geometry no earlier
    // than after the unlock.
    ASSERT_EQ(g.open(v_.path.c_str(), 1), VE_SUCCESS);
    EXPECT_EQ(g.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_DAMAGED);
}

// Whatever a person made of the disk (another file system, a wiped start) still opens with
// the header's geometry; a header without one is damaged.
TEST_F(HeaderTest, FirstSectorThatIsNotFatOpensWithTheHeadersGeometry) {
    std::vector<uint8_t> ext_start(512, 0);  // ext2/3/4 keep their first 1024 bytes zero
    std::vector<uint8_t> other_boot(512, 0);  // a boot sector of another kind than FAT
    std::memcpy(other_boot.data() + 3, "OTHER   ", 8);
    // The boot signature is present while the parameter fields stay zero, so 55 AA alone must not
    // make a sector count as FAT.
    other_boot[510] = 0x55;
    other_boot[511] = 0xAA;
    std::vector<uint8_t> xfs_start(512, 0);  // an XFS superblock fills sector 0, no boot signature
    std::memcpy(xfs_start.data(), "XFSB", 4);
    xfs_start[4] = 0x10;
    std::vector<uint8_t> random(512);
    // The random key source serves here as a plain supply of random bytes, different on each run.
    ASSERT_EQ(get_random_key(random.data(), random.size()), VE_SUCCESS);
    const struct {
        const char* name;
        std::vector<uint8_t> sector;
        uint32_t heads;  // header geometry; 0 for none
        VOLUME_ERROR unlock;
    } cases[] = {
        {"zeroed", std::vector<uint8_t>(512, 0), 2, VE_SUCCESS},
        {"ext4", ext_start, 2, VE_SUCCESS},
        {"another boot sector", other_boot, 2, VE_SUCCESS},
        {"XFS", xfs_start, 2, VE_SUCCESS},
        {"random bytes", random, 2, VE_SUCCESS},
        {"zeroed without geometry", std::vector<uint8_t>(512, 0), 0, VE_DAMAGED},
    };
    // The newest cipher, and the oldest ones, whose headers look alike (Fast, DES, None).
    for (const uint16_t type : {20, 1, 2, 6}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on type " + std::to_string(type));
            recipe_.encryption_type = type;
            recipe_.plain_image = c.sector;
            recipe_.heads = c.heads;
            // The file name carries case and type, so each combination gets a volume and a side
            // file of its own.
            const Volume v = make_volume(dir_ / (std::string(c.name) + std::to_string(type) + ".vmkv"), recipe_);
            C_HEADER h;
            ASSERT_EQ(h.open(v.path.c_str(), 0), VE_SUCCESS);
            ASSERT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), c.unlock);
            // After a refused unlock there is no geometry to compare.
            if (c.unlock != VE_SUCCESS) continue;
            EXPECT_EQ(h.bytes_per_sector(), 512u);
            EXPECT_EQ(h.sectors_per_track(), 32u);
            EXPECT_EQ(h.tracks_per_cylinder(), 2u);
            EXPECT_EQ(h.cylinders(), 1u);
            EXPECT_EQ(h.boot_parameters(), nullptr);
        }
    }
}

// Real FAT images from mkfs.fat, encrypted into volumes: the geometry comes from their
// boot sector, FAT16 reports type 4 whatever the size of its FAT.
TEST_F(HeaderTest, GeometryFromFatImagesMadeByMkfs) {
    const struct {
        const char* fat;
        uint32_t sectors;
        uint8_t partition;
    } cases[] = {{"12", 4096, PARTITION_FAT12}, {"16", 40960, PARTITION_FAT16}, {"32", 140000, PARTITION_FAT32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fat);
        const std::string img = dir_ / "fat.img";
        // mkfs.fat -C creates the image itself and refuses a name that already exists, as it would
        // in the second and third case.
        std::remove(img.c_str());
        // mkfs.fat takes the size in blocks of 1024 bytes, hence half the number of sectors. -g
        // names heads before sectors per track, and -i sets the volume ID that signature() has to
        // return below.
        const std::string cmd = vmk_test::outside_tool("mkfs.fat") + " -C -F " + std::string(c.fat) +
                                " -S 512 -s 1 -g 16/32 -i 1234abcd '" + img + "' " + std::to_string(c.sectors / 2) +
                                " >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        VolumeRecipe recipe;
        recipe.encryption_type = 18;
        recipe.sectors = c.sectors;
        recipe.plain_image = read_all(img);
        recipe.plain_image.resize(2 * 512);  // only the boot sectors matter here
        recipe.sectors_per_track = 0;        // geometry must come from the image
        recipe.heads = 0;
        const Volume v = make_volume(dir_ / "fat.vmkv", recipe);
        C_HEADER h;
        ASSERT_EQ(h.open(v.path.c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, recipe.password.c_str()), VE_SUCCESS);
        EXPECT_EQ(h.bytes_per_sector(), 512u);
        EXPECT_EQ(h.sectors_per_track(), 32u);
        EXPECT_EQ(h.tracks_per_cylinder(), 16u);
        // Integer division drops an incomplete cylinder: 4096 sectors give 8 and 40960 give 80,
        // while 140000 give 273 with some sectors left over.
        EXPECT_EQ(h.cylinders(), c.sectors / 32 / 16);
        EXPECT_EQ(h.signature(), 0x1234abcdu);
        EXPECT_EQ(h.partition_type(), c.partition);
        ASSERT_NE(h.boot_parameters(), nullptr);
        // stored into the header, whose geometry was zero
        EXPECT_EQ(h.image().fixed().sectors_per_track.get(), 32u);
    }
}

TEST_F(HeaderTest, BootSectorWithoutTracksOrHeadsIsDamaged) {
    // A FAT12 boot sector made by hand with one fault, the zero sectors per track. The recipe
    // keeps its valid geometry, which must not be used in its place: that is done for sectors that
    // are not FAT, but a FAT sector with a zero is damage.
    std::vector<uint8_t> boot(512, 0);
    boot[0] = 0xEB;
    vmk::store_le16(&boot[11], 512);
    vmk::store_le16(&boot[19], 4096);
    vmk::store_le16(&boot[22], 12);
    vmk::store_le16(&boot[24], 0);  // sectors per track
    vmk::store_le16(&boot[26], 2);
    std::memcpy(&boot[54], "FAT12", 5);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    recipe_.plain_image = boot;
    v_ = make_volume(dir_ / "zero.vmkv", recipe_);
    C_HEADER h;
    ASSERT_EQ(h.open(v_.path.c_str(), 1), VE_SUCCESS);
    EXPECT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_DAMAGED);
}

// The password was set a year ago and must be changed every 30 days: the grace days left
// decide whether the volume may still be opened (its mount records filled) or is refused.
TEST_F(HeaderTest, ExpiredPasswordCountsGraceDaysAndRefusesTheMountWithNoneLeft) {
    const STAMP now = current_stamp();
    S_TIME t{};
    stamp_to_time(&t, now);
    t.year = static_cast<uint16_t>(t.year - 1);
    const STAMP old = time_to_stamp(t);
    // A year is 365 or 366 days, so the cases are expressed through the measured n and not a fixed
    // number.
    const int n = days_between(old, now);
    ASSERT_GT(n, 300);
    // A password is due once its age reaches change_days, and change_days 0 means never. The days
    // left are change_days + grace_days - n, but not below 0: with n = 365, 30 days and a grace of
    // 338 leave 3. The mount is refused when the password is due and none are left.
    const struct {
        const char* what;
        uint16_t change_days, grace_days;
        int expired, left;
        VOLUME_ERROR fill;
    } cases[] = {
        {"no change asked for", 0, 0, 0, 0, VE_SUCCESS},
        {"not due yet", static_cast<uint16_t>(n + 1), 0, 0, 0, VE_SUCCESS},
        {"due today, no grace", static_cast<uint16_t>(n), 0, 1, 0, VE_PASSWORD_EXPIRED},
        {"3 days of grace left", 30, static_cast<uint16_t>(n - 30 + 3), 1, 3, VE_SUCCESS},
        {"1 day of grace left", 30, static_cast<uint16_t>(n - 30 + 1), 1, 1, VE_SUCCESS},
        {"grace used up today", 30, static_cast<uint16_t>(n - 30), 1, 0, VE_PASSWORD_EXPIRED},
        {"grace long gone", 30, 10, 1, 0, VE_PASSWORD_EXPIRED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            C_HEADER h;
            ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
            ASSERT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
            // Backdate the password by rewriting its stamp.
            C_CHUNK_PASS* chunk = h.unlocked_chunk();
            ASSERT_NE(chunk, nullptr);
            // The stamp's position is taken from the chunk's layout, since it depends on the kind
            // of password chunk. The volume has to be unlocked first, because write_changes
            // refuses a locked one.
            vmk::store_le32(chunk->data() + chunk->layout().stamp_offset, old);
            h.password_change_days(c.change_days);
            h.password_grace_days(c.grace_days);
            ASSERT_EQ(h.write_changes(), VE_SUCCESS);
        }
        // Each case is read back through a new header, first read-only and then writable, as the
        // age has to count the same in both modes.
        for (const int read_only : {1, 0}) {
            C_HEADER h;
            ASSERT_EQ(h.open(v_.path.c_str(), read_only), VE_SUCCESS);
            // The unlock succeeds even when the grace is used up; it is the filling of the mount
            // records that is refused.
            ASSERT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
            EXPECT_EQ(h.password_expired(), c.expired);
            EXPECT_EQ(h.grace_days_left(), c.left);
            // Zeroed first, so that any other byte found in the key must have been put there by
            // fill_mount_nt.
            S_MOUNT_NT nt{};
            EXPECT_EQ(h.fill_mount_nt(&nt), c.fill);
            // A refused volume gives the driver nothing, its key least of all.
            const bool key_given = std::any_of(std::begin(nt.key), std::end(nt.key), [](uint8_t b) { return b != 0; });
            EXPECT_EQ(key_given, c.fill == VE_SUCCESS);
            S_MOUNT_95 r95{};
            EXPECT_EQ(h.fill_mount_95(&r95), c.fill);
        }
    }
}

// A password change killed at any moment leaves a volume that opens with the old or the
// new password.
TEST_F(HeaderTest, KilledPasswordChangeLeavesOldOrNew) {
    recipe_.iterations = 3000;
    for (int round = 0; round < 12; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each pass changes the password to the other one of the pair, and i starts at 0 in
            // every child. The volume must therefore be on the recipe's password when a round
            // begins, or the child leaves with 4. The header is destroyed at the end of a pass,
            // which frees the file for the next open.
            for (unsigned i = 0;; ++i) {
                C_HEADER h;
                if (h.open(v_.path.c_str(), 0) != VE_SUCCESS) _exit(3);
                const char* from = (i % 2) ? "second pass" : recipe_.password.c_str();
                const char* to = (i % 2) ? recipe_.password.c_str() : "second pass";
                if (h.decrypt_by_password(nullptr, from) != VE_SUCCESS) _exit(4);
                if (h.change_password(to) != VE_SUCCESS || h.write_changes() != VE_SUCCESS) _exit(5);
            }
        }
        // From 20 ms in the first round to 119 ms in the last, so that the kill meets different
        // stages of open, unlock and write.
        usleep(20000 + 9000 * round);
        kill(pid, SIGKILL);
        int status = 0;
        // Besides collecting the status, this waits until the child is gone and no longer holds
        // the file, which the open below would otherwise run into.
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << WEXITSTATUS(status);
        VOLUME_ERROR a, b;
        {
            C_HEADER h;
            ASSERT_EQ(h.open(v_.path.c_str(), 1), VE_SUCCESS) << "round " << round;
            a = h.decrypt_by_password(nullptr, recipe_.password.c_str());
            // The second attempt uses the same header, so a wrong password must leave it fit for
            // another try.
            b = a == VE_SUCCESS ? a : h.decrypt_by_password(nullptr, "second pass");
        }
        ASSERT_EQ(b, VE_SUCCESS) << "round " << round;
        // leave the volume on the first password for the next round
        if (a != VE_SUCCESS) {
            // A separate writable header is needed here, since the one used for checking was
            // opened read-only and is closed by now.
            C_HEADER w;
            ASSERT_EQ(w.open(v_.path.c_str(), 0), VE_SUCCESS);
            ASSERT_EQ(w.decrypt_by_password(nullptr, "second pass"), VE_SUCCESS);
            ASSERT_EQ(w.change_password(recipe_.password.c_str()), VE_SUCCESS);
            ASSERT_EQ(w.write_changes(), VE_SUCCESS);
        }
    }
}


TEST_F(HeaderTest, BackupStreamKeepsTwoCopies) {
    const std::string stream = v_.path + ":Backup";
    {
        C_HEADER h;
        ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
        // Opened but never unlocked, so closing this header must not create the side file.
        EXPECT_EQ(h.IsKnownGoodHeaderBackupAvailable(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(stream)) << "no unlock, no copy";
    // One run leaves a single new copy. The second run is needed to see both slots in use and the
    // older copy raised to known good.
    open_unlock_close(v_, recipe_.password.c_str());
    open_unlock_close(v_, recipe_.password.c_str());
    auto s = read_all(stream);
    ASSERT_EQ(s.size(), BACKUP_STREAM_SIZE);
    EXPECT_EQ(vmk::load_le32(&s[0]), BACKUP_MAGIC);
    EXPECT_EQ(slot_word(s, 0, 0), 1u);
    EXPECT_EQ(slot_word(s, 0, 16), 1u) << "older copy known good";
    EXPECT_EQ(slot_word(s, 1, 0), 1u);
    EXPECT_EQ(slot_word(s, 1, 16), 0u) << "newest copy new";
    // The copies contain the password chunks, so other users of the machine must not be able to
    // read the side file.
    EXPECT_EQ((std::filesystem::status(stream).permissions() & std::filesystem::perms::others_read),
              std::filesystem::perms::none);

    C_HEADER h;
    ASSERT_EQ(h.open(v_.path.c_str(), 1), VE_SUCCESS);
    EXPECT_EQ(h.IsKnownGoodHeaderBackupAvailable(), 1);
}

TEST_F(HeaderTest, DamagedCopyIsRefreshedAndDamagedFileIsOffered) {
    const std::string stream = v_.path + ":Backup";
    open_unlock_close(v_, recipe_.password.c_str());
    // Damage the newest copy: the next writable open refreshes it silently.
    auto s = read_all(stream);
    // After one run just the first slot is filled. Its copy starts behind the head of the stream
    // and the slot's own 20 bytes, so copy_at + 100 corresponds to byte 100 of the volume file.
    const size_t copy_at = BACKUP_HEAD_SIZE + 20;
    s[copy_at + 100] ^= 0xFF;
    write_all(stream, s);
    RecordingPrompter p;
    set_prompter(&p);
    {
        C_HEADER h;
        ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
    }
    // The volume file itself is sound, so there is nothing to ask: the copy is replaced from the
    // file.
    EXPECT_TRUE(p.asked.empty());
    EXPECT_EQ(read_all(stream)[copy_at + 100], read_all(v_.path)[100]);

    // Damage the file start (description field): Cancel leaves it, OK repairs it.
    auto file = read_all(v_.path);
    const auto original = file;
    // Byte 140 lies in the description, which can hold any text. The fixed-part checks have no
    // objection to it, so it is the comparison with the copy that notices the change.
    file[140] ^= 0x20;
    write_all(v_.path, file);
    {
        C_HEADER h;
        h.open(v_.path.c_str(), 0);
    }
    // The prompter collects over the whole test. One entry means that the earlier refresh asked
    // nothing and this open asked once; the next open asks again, because Cancel left the damage
    // in place.
    ASSERT_EQ(p.asked.size(), 1u);
    EXPECT_EQ(p.asked[0], v_.path);
    EXPECT_EQ(read_all(v_.path)[140], file[140]);
    p.answer = ANSWER_OK;
    {
        C_HEADER h;
        ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
    }
    EXPECT_EQ(p.asked.size(), 2u);
    EXPECT_EQ(read_all(v_.path), original);
    // p is a local object, and the prompter must not point to it after the test has ended.
    set_prompter(nullptr);
}

TEST_F(HeaderTest, RestoreAfterAPasswordChangeNeverBringsTheOldPasswordBack) {
    open_unlock_close(v_, recipe_.password.c_str());
    // Two runs, so that a known-good copy exists before the password is changed; without one the
    // test would prove nothing.
    open_unlock_close(v_, recipe_.password.c_str());
    {
        C_HEADER h;
        ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
        ASSERT_EQ(h.change_password("brand new"), VE_SUCCESS);
        ASSERT_EQ(h.write_changes(), VE_SUCCESS);
    }
    C_HEADER h;
    ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
    // The copies made before the change still contain the chunk for the old password. Restoring
    // one would let that password open the volume again, so none may be offered, and the restore
    // returns 0.
    EXPECT_EQ(h.IsKnownGoodHeaderBackupAvailable(), 0);
    EXPECT_EQ(h.RestoreLastKnownGoodHeaderBackup(), 0);
}

// Someone with write access to a volume file edits its fixed part, which no key protects.
// The right password must not open the volume with another cipher or data offset than its
// disk was written with, and nothing of the edited header may be kept as a good copy.
struct FixedPartEdit {
    const char* name;
    uint16_t volume_type;
    uint16_t field;  // file offset of the u16 edited
    uint16_t value;
};

// File offsets of the 16-bit encryption type and header size in the fixed part.
constexpr uint16_t k_type_at = 196, k_size_at = 130;

// The edited sizes are multiples of 512 from 1024 up, which the fixed-part check accepts for
// themselves, and the edited types name other ciphers. Such a value looks valid, so the fault can
// show just in how it fits the rest of the volume.
const FixedPartEdit k_fixed_part_edits[] = {
    {"Twofish 256 as None", 20, k_type_at, 6},
    {"Twofish 256 as Fast", 20, k_type_at, 1},
    {"Twofish 256 as DES", 20, k_type_at, 2},
    {"Twofish 256 as AES 128", 20, k_type_at, 17},
    {"Twofish 256 as AES 256", 20, k_type_at, 18},
    {"Twofish 256 header 1024", 20, k_size_at, 1024},
    {"Twofish 256 header 1536", 20, k_size_at, 1536},
    {"Twofish 256 header 3584", 20, k_size_at, 3584},
    {"AES 128 as Twofish 128", 17, k_type_at, 19},
    {"DES as None", 2, k_type_at, 6},
    {"DES as Fast", 2, k_type_at, 1},
    {"DES header 1024", 2, k_size_at, 1024},
    {"None as DES", 6, k_type_at, 2},
    {"Blowfish 448 as Blowfish 128", 10, k_type_at, 9},
    {"Blowfish 448 as None", 10, k_type_at, 6},
    {"Blowfish 448 as AES 128", 10, k_type_at, 17},
    {"Triple-DES 168 as Triple-DES 128", 13, k_type_at, 12},
    {"Triple-DES 168 header 3584", 13, k_size_at, 3584},
};

// A fixed volume key, so that whether a wrongly decrypted sector happens to end like a
// boot sector is the same on every run.
std::vector<uint8_t> fixed_key_for(uint16_t type) {
    std::vector<uint8_t> key(HEADER_KEY_MAX);
    // Starts 11, 48, 85 and repeats no value within 256 bytes, so the parts of a key differ from
    // each other.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
    uint32_t length = static_cast<uint32_t>(key.size());
    uint16_t chunk_type = 0;
    // length goes in as the size of the buffer and comes back as the key length of the type, to
    // which the key is then cut.
    key_length_for_type(key.data(), &length, &chunk_type, type);
    key.resize(length);
    return key;
}

// The first failure of a writable open and an unlock with the password.
VOLUME_ERROR open_and_unlock(const std::string& path, const char* password) {
    C_HEADER h;
    // Relies on VE_SUCCESS being 0. On either return the header is destroyed, which closes the
    // file and is the moment when copies are recorded.
    if (const VOLUME_ERROR e = h.open(path.c_str(), 0)) return e;
    return h.decrypt_by_password(nullptr, password);
}

// Changes one little-endian word and nothing in the side file, whose copy therefore still has the
// old value.
void edit_u16(const std::string& path, uint16_t at, uint16_t value) {
    auto bytes = read_all(path);
    vmk::store_le16(&bytes[at], value);
    write_all(path, bytes);
}

TEST(HeaderEdits, EditedFixedPartIsDamaged) {
    RecordingPrompter p;  // Cancel to the offer of the shadow copy
    set_prompter(&p);
    for (const FixedPartEdit& e : k_fixed_part_edits) {
        SCOPED_TRACE(e.name);
        TempDir dir;
        VolumeRecipe recipe;
        recipe.encryption_type = e.volume_type;
        recipe.key = fixed_key_for(e.volume_type);
        const Volume v = make_volume(dir / "v.vmkv", recipe);
        // Proves that the volume is good before the edit, and leaves a copy of the good header in
        // the side file.
        ASSERT_EQ(open_and_unlock(v.path, recipe.password.c_str()), VE_SUCCESS) << "as made";
        const auto good = read_all(v.path);

        edit_u16(v.path, e.field, e.value);
        // The offer of the copy is answered with Cancel, so the edit stays. The failure may come
        // from the open or from the unlock; both must report VE_DAMAGED.
        EXPECT_EQ(open_and_unlock(v.path, recipe.password.c_str()), VE_DAMAGED);
        C_HEADER reader;
        const VOLUME_ERROR opened = reader.open(v.path.c_str(), 1);
        // Some edits can already be refused by the open, such as a shorter header size that leaves
        // chunk or disk bytes where filler is expected. An edit that gets past it has to be caught
        // by the unlock.
        if (opened == VE_SUCCESS) {
            EXPECT_EQ(reader.decrypt_by_password(nullptr, recipe.password.c_str()), VE_DAMAGED);
            EXPECT_EQ(reader.is_decrypted(), 0);
        } else {
            EXPECT_EQ(opened, VE_DAMAGED);
        }
        // The good copy of the first unlock was recorded; the edit never is.
        auto edited = read_all(v.path);
        // The fixed part is left out because it contains the edit. The chunks and the disk behind
        // them must be the same as before, so the failed unlock wrote nothing there.
        EXPECT_EQ(std::vector<uint8_t>(edited.begin() + HEADER_FIXED_SIZE, edited.end()),
                  std::vector<uint8_t>(good.begin() + HEADER_FIXED_SIZE, good.end()))
            << "nothing but the edit changed in the file";
    }
    set_prompter(nullptr);
}

// Two good closes leave a known-good copy; closes after an edit must not replace it, so
// the offered repair still brings the volume back.
TEST_F(HeaderTest, EditedHeaderNeverBecomesTheGoodCopy) {
    RecordingPrompter p;
    set_prompter(&p);
    open_unlock_close(v_, recipe_.password.c_str());
    open_unlock_close(v_, recipe_.password.c_str());
    const auto good = read_all(v_.path);
    for (const uint16_t type : {6, 2}) {
        edit_u16(v_.path, k_type_at, type);
        // Two closes, because that many are enough to make a good header's copy known good; an
        // edited one must not get there the same way.
        for (int close = 0; close < 2; ++close) {
            C_HEADER h;
            if (h.open(v_.path.c_str(), 0) == VE_SUCCESS) {
                EXPECT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_DAMAGED);
            }
        }
    }
    EXPECT_FALSE(p.asked.empty()) << "the changed file start was noticed";
    // Up to here each offer was cancelled. With OK the next open writes the good copy back, and
    // the same call can then unlock.
    p.answer = ANSWER_OK;
    EXPECT_EQ(open_and_unlock(v_.path, recipe_.password.c_str()), VE_SUCCESS);
    EXPECT_EQ(read_all(v_.path), good);
    set_prompter(nullptr);
}

// Behind a 1024-byte header the side file's copy of the first 4096 bytes holds the disk's
// first sectors: their changes are no header change, and a repair puts back the header
// alone, never old disk sectors over new ones.
TEST_F(HeaderTest, ShortHeaderCopyCoversTheHeaderAlone) {
    RecordingPrompter p;
    set_prompter(&p);
    recipe_.header_size = 1024;
    const Volume v = make_volume(dir_ / "short.vmkv", recipe_);
    open_unlock_close(v, recipe_.password.c_str());
    open_unlock_close(v, recipe_.password.c_str());

    auto bytes = read_all(v.path);
    // Sector 0, at 1024 to 1535, is left alone, since the unlock reads it for the geometry. The
    // changed range is 2560 bytes, which makes 5 sectors of 512.
    for (size_t i = 1536; i < 4096; ++i) bytes[i] ^= 0x5A;  // the disk written since (sectors 1 to 5)
    write_all(v.path, bytes);
    open_unlock_close(v, recipe_.password.c_str());
    EXPECT_TRUE(p.asked.empty()) << "a write to the disk is no change of the header";

    // The header damaged while the disk moved on: the repair brings back the header alone.
    bytes = read_all(v.path);
    const auto good_header = std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1024);
    for (size_t i = 1536; i < 4096; ++i) bytes[i] ^= 0x33;
    // Breaks the first chunk, so this time the header really differs from its copy. The disk
    // sectors were altered again just before and no longer match the side file either.
    bytes[HEADER_FIXED_SIZE + 20] ^= 0xFF;
    write_all(v.path, bytes);
    p.answer = ANSWER_OK;
    EXPECT_EQ(open_and_unlock(v.path, recipe_.password.c_str()), VE_SUCCESS);
    EXPECT_EQ(p.asked.size(), 1u);
    const auto after = read_all(v.path);
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 1024), good_header);
    // Compared with the bytes written just before the repair: putting back all 4096 bytes of the
    // copy would return old sectors and fail here.
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 1024, after.begin() + 4096),
              std::vector<uint8_t>(bytes.begin() + 1024, bytes.begin() + 4096))
        << "the disk's sectors as they are now";
    set_prompter(nullptr);
}

TEST_F(HeaderTest, RestoreWritesTheGoodCopyBack) {
    open_unlock_close(v_, recipe_.password.c_str());
    open_unlock_close(v_, recipe_.password.c_str());
    const auto good = read_all(v_.path);
    auto bad = good;
    // The first chunk's size word becomes 0 as well, which ends the list at once while chunk_count
    // still counts chunks.
    std::memset(&bad[256], 0, 64);  // the chunk list is broken
    write_all(v_.path, bad);
    {
        C_HEADER h;
        EXPECT_EQ(h.open(v_.path.c_str(), 0), VE_DAMAGED);
    }
    // A damaged volume still gets its file opened for the restore.
    HostFile f;
    ASSERT_EQ(f.open_existing(v_.path, true), 0);
    // The backup works through the file opened here, so the restore needs no C_HEADER, which could
    // not load the damaged header.
    C_HEADER_BACKUP backup(f, v_.path);
    EXPECT_TRUE(backup.good_copy_available());
    EXPECT_TRUE(backup.restore_good_copy());
    // Must come before the open below, as a reader is refused while a writer holds the file.
    f.close();
    C_HEADER h;
    ASSERT_EQ(h.open(v_.path.c_str(), 1), VE_SUCCESS);
    EXPECT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
}

}  // namespace

TEST_F(HeaderTest, MountRecordsComeFromTheUnlockedHeader) {
    {
        C_HEADER h;
        ASSERT_EQ(h.open(v_.path.c_str(), 1), VE_SUCCESS);
        S_MOUNT_NT nt{};
        // Filling the records needs the key, so before the unlock the call fails with the same
        // code that write_changes gives.
        EXPECT_EQ(h.fill_mount_nt(&nt), VE_UNSUPPORTED_ENCRYPTION) << "not unlocked";
        C_CHUNK_PASS* chunk = nullptr;
        ASSERT_EQ(h.decrypt_by_password(&chunk, recipe_.password.c_str()), VE_SUCCESS);
        ASSERT_EQ(h.fill_mount_nt(&nt), VE_SUCCESS);
        EXPECT_EQ(uint32_t(nt.read_only), 1u);
        EXPECT_EQ(uint32_t(nt.data_offset), uint32_t{HEADER_SIZE_NEW});
        EXPECT_EQ(uint32_t(nt.encryption_type), uint32_t{recipe_.encryption_type});
        EXPECT_EQ(std::memcmp(nt.key, v_.key.data(), v_.key.size()), 0);
        // The first factor is widened so that the whole product is computed in 64 bits.
        EXPECT_EQ(uint64_t{nt.cylinders} * nt.tracks_per_cylinder * nt.sectors_per_track, recipe_.sectors);
        S_MOUNT_95 r95{};
        ASSERT_EQ(h.fill_mount_95(&r95), VE_SUCCESS);
        EXPECT_EQ(std::string(r95.host_path), v_.path);
    }
    // One byte short of header plus image.
    std::filesystem::resize_file(v_.path, std::filesystem::file_size(v_.path) - 1);
    C_HEADER h;
    // Neither open nor unlock minds the missing byte; the file's length is compared with the
    // geometry when the record is filled.
    ASSERT_EQ(h.open(v_.path.c_str(), 0), VE_SUCCESS);
    C_CHUNK_PASS* chunk = nullptr;
    ASSERT_EQ(h.decrypt_by_password(&chunk, recipe_.password.c_str()), VE_SUCCESS);
    S_MOUNT_NT nt{};
    EXPECT_EQ(h.fill_mount_nt(&nt), VE_DAMAGED);
    // The refused record keeps its zeros, so no part of a mount is handed out together with the
    // error.
    EXPECT_EQ(uint32_t(nt.cylinders), 0u);
}
