// The side file never carries one volume's header onto another: copies are told apart by
// the chunks a volume keeps for life, and a dead volume's copies are neither offered nor
// restored over a new volume of the same name.
#include "engine/header/header_backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/header/tests/backup_fixture.h"
#include "engine/header/tests/header_fixture.h"

using namespace vmk_test;

namespace {

// The fill begins at 8, behind the chunk's head, and 8 + 24 = 32 takes it to the chunk's end. Two
// chunks built with different fills therefore stand for two volume keys.
RawChunk check_chunk(uint8_t fill) { return {CHUNK_CHECK, 32, Body(32).fill(8, 24, fill)}; }
RawChunk serial_chunk(uint8_t fill) { return {CHUNK_SERIAL, 64, Body(64).fill(8, 16, fill)}; }
// Iteration count 4000 at 8, salt length 128 at 12, then the salt itself: 16 + 128 = 144, the
// whole chunk.
RawChunk salt_of(uint8_t fill) { return {CHUNK_SALT, 144, Body(144).u32(8, 4000).u32(12, 128).fill(16, 128, fill)}; }

// backup_kinship gets bare pointers without a length, so each image is brought to the full size of
// one stored copy.
std::vector<uint8_t> start_of(const std::vector<RawChunk>& chunks) {
    std::vector<uint8_t> image = build_header(chunks);
    image.resize(BACKUP_COPY_SIZE);
    return image;
}

TEST(BackupKinship, TellsVolumesByTheChunksTheyKeepForLife) {
    const auto volume = start_of({check_chunk(1), salt_of(2), serial_chunk(3)});
    auto with_description = volume;
    // Byte 140 lies in the fixed part, ahead of the chunks, so this edit must not count as a
    // different volume.
    with_description[140] ^= 0x20;
    auto broken_list = volume;
    // Covers the head of the first chunk: its size reads 0xEEEE = 61166, and the list cannot be
    // followed from there.
    std::memset(&broken_list[HEADER_FIXED_SIZE], 0xEE, 16);
    auto not_a_header = volume;
    std::memset(not_a_header.data(), 0, HEADER_FIXED_SIZE);
    auto bad_checksums = start_of({check_chunk(9), salt_of(9), serial_chunk(9)});
    // The check chunk comes first and is 32 bytes long, so the second place is the checksum of the
    // salt chunk behind it. The fill of 9 would mean another volume if these chunks were believed;
    // the serial keeps its good checksum and still must not decide alone.
    for (size_t at : {HEADER_FIXED_SIZE + 6, HEADER_FIXED_SIZE + 32 + 6}) bad_checksums[at] ^= 0xFF;

    struct Case {
        const char* what;
        std::vector<uint8_t> other;
        BACKUP_KINSHIP expected;
    };
    // A differing check or salt chunk is enough for other_volume, even beside an equal serial,
    // while a serial present on one side only changes nothing. With no identity chunk to compare,
    // the answer must be unknown rather than a guess.
    const Case cases[] = {
        {"the copy itself", volume, BACKUP_KINSHIP::same_volume},
        {"the fixed part edited", with_description, BACKUP_KINSHIP::same_volume},
        {"a serial added at a later unlock", start_of({check_chunk(1), salt_of(2)}), BACKUP_KINSHIP::same_volume},
        // Serial and salt are plain in the file: one crafted around another key shares them.
        {"another key with this salt and serial", start_of({check_chunk(7), salt_of(2), serial_chunk(3)}),
         BACKUP_KINSHIP::other_volume},
        {"another key and salt with this serial", start_of({check_chunk(7), salt_of(8), serial_chunk(3)}),
         BACKUP_KINSHIP::other_volume},
        {"this key check with another salt", start_of({check_chunk(1), salt_of(8), serial_chunk(3)}),
         BACKUP_KINSHIP::other_volume},
        {"another volume", start_of({check_chunk(4), salt_of(5), serial_chunk(6)}), BACKUP_KINSHIP::other_volume},
        {"another volume without a serial", start_of({check_chunk(4), salt_of(5)}), BACKUP_KINSHIP::other_volume},
        {"an old volume of another key", start_of({check_chunk(4)}), BACKUP_KINSHIP::other_volume},
        {"the chunk list broken", broken_list, BACKUP_KINSHIP::unknown},
        {"no header at all", not_a_header, BACKUP_KINSHIP::unknown},
        {"identity chunks that fail their checksums", bad_checksums, BACKUP_KINSHIP::unknown},
        {"a header without chunks", start_of({}), BACKUP_KINSHIP::unknown},
    };
    // Kinship must be symmetric, so each pair is also compared with its arguments swapped.
    for (const Case& c : cases) {
        EXPECT_EQ(backup_kinship(volume.data(), c.other.data()), c.expected) << c.what;
        EXPECT_EQ(backup_kinship(c.other.data(), volume.data()), c.expected) << c.what << ", the other way round";
    }
}

// The dead volume's side file after a new volume took its name, with the offer answered
// "repair" each time it would be made.
class DeadSideFile : public ::testing::Test {
protected:
    void SetUp() override {
        VolumeRecipe dead_recipe;
        dead_recipe.password = "dead password";
        const Volume dead = make_volume(path_, dead_recipe);
        open_unlock_close(dead, dead_recipe.password.c_str());
        open_unlock_close(dead, dead_recipe.password.c_str());
        dead_side_ = read_all(side_);
        ASSERT_EQ(dead_side_.size(), BACKUP_STREAM_SIZE);
        // Only the volume's own path is removed. The side file has a separate path and stays
        // behind for the new volume to meet.
        std::filesystem::remove(path_);
        recipe_.password = "new password";
        volume_ = make_volume(path_, recipe_);
        made_ = read_all(path_);
        // With this answer a wrong offer would be carried out, and so also show as changed bytes
        // in the volume.
        prompter_.answer = ANSWER_OK;
        set_prompter(&prompter_);
    }
    // The prompter is a member of the fixture, so the global pointer to it must be cleared before
    // the fixture goes.
    void TearDown() override { set_prompter(nullptr); }

    TempDir dir_;
    // Members are initialised in declaration order: dir_ must stay ahead of path_, and path_ ahead
    // of side_.
    std::string path_ = dir_ / "a.vmkv";
    std::string side_ = path_ + ":Backup";
    std::vector<uint8_t> dead_side_, made_;
    VolumeRecipe recipe_;
    Volume volume_;
    RecordingPrompter prompter_;
};

TEST_F(DeadSideFile, IsNeverOfferedAndMakesWayForTheNewVolumesOwn) {
    {
        // The inner scope matters: the header's destructor closes the volume and leaves the new
        // side file that is read below.
        C_HEADER h;
        ASSERT_EQ(h.open(path_.c_str(), 0), VE_SUCCESS);
        EXPECT_FALSE(std::filesystem::exists(side_)) << "the dead volume's side file went at the open";
        ASSERT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
        EXPECT_EQ(h.IsKnownGoodHeaderBackupAvailable(), 0);
    }
    EXPECT_TRUE(prompter_.asked.empty());
    const auto now = read_all(path_);
    EXPECT_TRUE(std::equal(made_.begin(), made_.begin() + BACKUP_COPY_SIZE, now.begin()))
        << "the new volume's header as made";

    // The side file now is the new volume's own and works as before.
    const auto side = read_all(side_);
    ASSERT_EQ(side.size(), BACKUP_STREAM_SIZE);
    // The first slot follows the stream's head, and its header copy begins 20 bytes into the slot.
    EXPECT_EQ(backup_kinship(read_all(path_).data(), &side[BACKUP_HEAD_SIZE + 20]), BACKUP_KINSHIP::same_volume);
    auto damaged = read_all(path_);
    const auto good = damaged;
    // An edit outside the chunks leaves the password working and the kinship intact, so the copy
    // qualifies for an offer. The prompter accepts, and the whole file must equal its state before
    // the edit.
    damaged[140] ^= 0x20;
    write_all(path_, damaged);
    open_unlock_close(volume_, recipe_.password.c_str());
    EXPECT_EQ(prompter_.asked.size(), 1u) << "the volume's own copy is still offered";
    EXPECT_EQ(read_all(path_), good);
}

TEST_F(DeadSideFile, IsNeverRestoredOverTheNewVolume) {
    // A read-only use leaves the side file; no restore takes a copy from it.
    {
        C_HEADER reader;
        ASSERT_EQ(reader.open(path_.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(reader.IsKnownGoodHeaderBackupAvailable(), 0) << "the dead volume's known-good copy";
    }
    HostFile f;
    ASSERT_EQ(f.open_existing(path_, true), 0);
    // Works on the side file directly, without C_HEADER, so the refusal is shown to come from the
    // backup class itself.
    C_HEADER_BACKUP backup(f, path_);
    EXPECT_FALSE(backup.good_copy_available());
    EXPECT_FALSE(backup.restore_good_copy());
    f.close();
    EXPECT_EQ(read_all(path_), made_);
    C_HEADER h;
    ASSERT_EQ(h.open(path_.c_str(), 1), VE_SUCCESS);
    EXPECT_EQ(h.decrypt_by_password(nullptr, recipe_.password.c_str()), VE_SUCCESS);
    EXPECT_TRUE(prompter_.asked.empty());
}

}  // namespace
