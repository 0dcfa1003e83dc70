// The side file at a name someone else may have filled: a link, a pipe, a file others may
// write. Its copy is never offered or restored, nothing is written through it, the
// person is told once, and the volume opens as always. (Two accounts in shared folders
// are the end-to-end runs' part; here the person meets what stands at the name.)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/header/header.h"
#include "engine/header/header_backup.h"
#include "engine/header/tests/backup_fixture.h"
#include "engine/volume/tests/volume_fixture.h"

using namespace vmk_test;
namespace fs = std::filesystem;

namespace {

class PlantedSideFile : public ::testing::Test {
protected:
    void SetUp() override { set_prompter(&prompter_); }
    void TearDown() override { set_prompter(nullptr); }

    // A volume, in a folder of its own so that each name is met for the first time.
    Volume volume(const std::string& folder) {
        fs::create_directory(dir_ / folder);
        return make_volume(dir_ / folder + "/v.vmkv", recipe_);
    }

    TempDir dir_;
    VolumeRecipe recipe_;
    RecordingPrompter prompter_;
};

struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Whatever stood at the name, the close leaves the person's own private side file there;
// what a link pointed to is untouched, and a pipe never holds the open up.
TEST_F(PlantedSideFile, IsReplacedByAPrivateFileAndReportedOnce) {
    const std::string bystander = dir_ / "dotfile";
    write_all(bystander, {'k', 'e', 'e', 'p'});
    const struct {
        const char* name;
        const char* told;  // what the warning calls it
        std::function<void(const std::string& side)> plant;
    } cases[] = {
        {"a link", "a symbolic link", [&](const std::string& side) { fs::create_symlink(bystander, side); }},
        {"a dangling link", "a symbolic link",
         [&](const std::string& side) { fs::create_symlink(dir_ / "nowhere", side); }},
        {"a pipe", "a pipe", [](const std::string& side) { ASSERT_EQ(::mkfifo(side.c_str(), 0666), 0); }},
        {"an empty file open to all", "a file others may write", [](const std::string& side) {
             write_all(side, {});
             ASSERT_EQ(::chmod(side.c_str(), 0666), 0);
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Volume v = volume("case" + std::to_string(round++));
        const std::string side = v.path + BACKUP_STREAM_SUFFIX;
        c.plant(side);
        prompter_.messages.clear();
        open_unlock_close(v, recipe_.password.c_str());
        open_unlock_close(v, recipe_.password.c_str());

        const struct stat st = lstat_of(side);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_all(side).size(), BACKUP_STREAM_SIZE);
        }
        EXPECT_EQ(read_all(bystander), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(prompter_.messages.size(), 1u) << "one warning for the name";
        if (prompter_.messages.empty()) continue;
        EXPECT_NE(prompter_.messages[0].find("\"" + side + "\""), std::string::npos) << prompter_.messages[0];
        EXPECT_NE(prompter_.messages[0].find(c.told), std::string::npos) << prompter_.messages[0];
    }
    EXPECT_EQ(prompter_.asked.size(), 0u);
}

// The repair path: a side file that is not the person's own is never offered or restored,
// even when it holds a sound copy of this very volume.
TEST_F(PlantedSideFile, IsNeverOfferedOrRestored) {
    const Volume v = volume("repair");
    open_unlock_close(v, recipe_.password.c_str());
    open_unlock_close(v, recipe_.password.c_str());
    const std::string side = v.path + BACKUP_STREAM_SUFFIX;
    const std::string elsewhere = dir_ / "copy";
    fs::copy_file(side, elsewhere);
    auto damaged = read_all(v.path);
    damaged[140] ^= 0x20;  // the description: the start differs from the copy

    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a symbolic link", [&] { fs::create_symlink(elsewhere, side); }},
        {"a file others may write", [&] {
             fs::copy_file(elsewhere, side);
             ASSERT_EQ(::chmod(side.c_str(), 0622), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(side);
        c.plant();
        write_all(v.path, damaged);
        prompter_.answer = ANSWER_OK;
        {
            C_HEADER h;
            ASSERT_EQ(h.open(v.path.c_str(), 0), VE_SUCCESS) << "the open goes on";
            EXPECT_EQ(h.IsKnownGoodHeaderBackupAvailable(), 0);
            EXPECT_EQ(h.RestoreLastKnownGoodHeaderBackup(), 0);
        }
        HostFile f;
        ASSERT_EQ(f.open_existing(v.path, true), 0);
        C_HEADER_BACKUP backup(f, v.path);
        EXPECT_FALSE(backup.good_copy_available());
        EXPECT_FALSE(backup.restore_good_copy());
        f.close();
        EXPECT_TRUE(prompter_.asked.empty()) << "no repair offered from it";
        EXPECT_EQ(read_all(v.path), damaged);
    }
}

}  // namespace
