// The change-password jobs on volumes made by C_NEWVOL_200: every refusal leaves the
// volume file byte for byte as it was, and a change opens with the new password only.
#include "engine/volume/change_password.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "engine/brand/recovery_unlock.h"
#include "engine/brand/tests/brand_fixture.h"
#include "platform/tests/test_util.h"
#include "engine/brand/tests/recovery_prompter.h"
#include "engine/header/header.h"
#include "engine/volume/new_volume.h"

using namespace vmk_test;
using namespace vmk_brand_test;

namespace {

// 14 bytes, inside the 8 to 20 that make() sets, so giving it again as the new password is refused
// for being the same and not for its length.
constexpr char k_old[] = "old password 1";

// Installs a scripted prompter for each test and builds real volumes in a temporary folder, so the
// password jobs run against actual files without anyone at the screen.
class ChangePassword : public ::testing::Test {
protected:
    void SetUp() override { set_prompter(&prompter); }
    // The prompter is a member of the fixture, so the global pointer to it has to be cleared
    // before the fixture is destroyed.
    void TearDown() override {
        set_prompter(nullptr);
        set_library_brand(nullptr);
    }

    // A FAT12 volume whose passwords must be 8 to 20 bytes long, branded when asked.
    std::string make(const std::string& name, bool branded) {
        const std::string path = dir / name;
        C_BRAND_FILE brand;
        C_FILE_VOLUME_BRAND volume_brand(brand);
        if (branded) {
            load_record(&brand, 2);
            set_library_brand(&volume_brand);
        }
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT12, path.c_str());
        nv.min_length = 8;
        nv.max_length = 20;
        // EXPECT and not ASSERT: a fatal assertion cannot be used in a function that returns a
        // value, and the brand below must be unset even when the creation fails.
        EXPECT_EQ(nv.attempt_create_volume(path.c_str(), 64, k_old), VE_SUCCESS);
        // The brand objects are locals of this function; leaving the library pointed at them would
        // dangle after the return.
        set_library_brand(nullptr);
        return path;
    }

    static VOLUME_ERROR opens(const std::string& path, const char* password) {
        C_HEADER h;
        // An error from opening the header is returned as it is, so a damaged file is not mistaken
        // for a wrong password.
        const VOLUME_ERROR e = h.open(path.c_str(), 1);
        return e != VE_SUCCESS ? e : h.decrypt_by_password(nullptr, password);
    }

    // The job's result in a child process that may not write a byte to any file.
    template <typename JOB>
    static int without_writes(JOB job) {
        // The limit is set in a child because it would otherwise stay in force for the rest of the
        // test program.
        const pid_t child = fork();
        if (child == 0) {
            // Going over the file size limit raises SIGXFSZ, which kills the process by default.
            // Ignored, it lets the write fail with an error that the job can report.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{0, 0};
            setrlimit(RLIMIT_FSIZE, &limit);
            // _exit skips the exit handlers inherited from the parent. An exit status keeps 8
            // bits, so the job's result has to lie between 0 and 255; a child that did not exit
            // normally gives -1.
            _exit(job());
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    C_RECOVERY_PROMPTER prompter;
    vmk_test::TempDir dir;
};

TEST_F(ChangePassword, RefusalsLeaveTheFileAsItWas) {
    const std::string volume = make("plain.vmkv", false);
    const std::string before = vmk_test::read_file(volume);
    const std::string missing = dir / "missing.vmkv";
    // One more than the 255 characters a password buffer holds. As an old password it must be
    // reported as wrong, not as invalid.
    const std::string too_long_old(256, 'x');
    const struct {
        const char* what;
        const char* file;
        const char* old_password;
        const char* new_password;
        VOLUME_ERROR expected;
        // True where the refusal must also show the length message; the two such rows use 7 and 21
        // bytes, one outside each limit.
        bool message;
    } cases[] = {
        {"no file name", nullptr, k_old, "new password 1", VE_FILENAME_MISSING, false},
        {"empty file name", "", k_old, "new password 1", VE_FILENAME_MISSING, false},
        {"no such file", missing.c_str(), k_old, "new password 1", VE_FILE_NOT_FOUND, false},
        {"no old password", volume.c_str(), nullptr, "new password 1", VE_PASSWORD_MISSING, false},
        {"no new password", volume.c_str(), k_old, nullptr, VE_PASSWORD_MISSING, false},
        {"empty old password", volume.c_str(), "", "new password 1", VE_WRONG_PASSWORD, false},
        {"old password too long to be one", volume.c_str(), too_long_old.c_str(), "new password 1", VE_WRONG_PASSWORD,
         false},
        {"wrong old password", volume.c_str(), "old password 2", "new password 1", VE_WRONG_PASSWORD, false},
        {"empty new password", volume.c_str(), k_old, "", VE_PASSWORD_INVALID, false},
        {"one short of the minimum", volume.c_str(), k_old, "1234567", VE_CANCELLED, true},
        {"one past the maximum", volume.c_str(), k_old, "123456789012345678901", VE_CANCELLED, true},
        {"the same password", volume.c_str(), k_old, k_old, VE_PASSWORD_NOT_DIFFERENT, false},
    };
    for (const auto& c : cases) {
        // One prompter serves the whole table, so messages from the row before must not count for
        // this one.
        prompter.messages.clear();
        EXPECT_EQ(attempt_change_password(c.file, c.old_password, c.new_password), c.expected) << c.what;
        if (c.message) {
            EXPECT_EQ(prompter.messages, std::vector<std::string>{"The new password must be between 8 and 20 characters."})
                << c.what;
        } else {
            EXPECT_TRUE(prompter.messages.empty()) << c.what;
        }
        EXPECT_EQ(vmk_test::read_file(volume), before) << c.what;
    }
    // A change on a missing name must not create the file.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(ChangePassword, ChangeOpensWithTheNewPasswordOnly) {
    const std::string volume = make("plain.vmkv", false);
    // No write can succeed in the child, so the job has to report VE_DISK_ERROR; the next check
    // shows that the old password still opens the volume.
    EXPECT_EQ(without_writes([&] { return attempt_change_password(volume.c_str(), k_old, "new password 1"); }),
              VE_DISK_ERROR);
    EXPECT_EQ(opens(volume, k_old), VE_SUCCESS) << "a failed write changes nothing";
    // Fatal on failure, because each later change starts from the password this one leaves behind.
    ASSERT_EQ(attempt_change_password(volume.c_str(), k_old, "new password 1"), VE_SUCCESS);
    EXPECT_EQ(opens(volume, "new password 1"), VE_SUCCESS);
    EXPECT_EQ(opens(volume, k_old), VE_WRONG_PASSWORD);
    // Exactly the limits are allowed.
    ASSERT_EQ(attempt_change_password(volume.c_str(), "new password 1", "12345678"), VE_SUCCESS);
    ASSERT_EQ(attempt_change_password(volume.c_str(), "12345678", "12345678901234567890"), VE_SUCCESS);
    EXPECT_EQ(opens(volume, "12345678901234567890"), VE_SUCCESS);
}

TEST_F(ChangePassword, AdministratorSetsAPasswordWithoutTheOldOne) {
    const std::string plain = make("plain.vmkv", false);
    EXPECT_EQ(attempt_backdoor_change_password(nullptr, "x"), VE_FILENAME_MISSING);
    EXPECT_EQ(attempt_backdoor_change_password((dir / "missing").c_str(), "x"), VE_FILE_NOT_FOUND);
    EXPECT_EQ(attempt_backdoor_change_password(plain.c_str(), "new"), VE_INCOMPATIBLE_VERSION) << "no recovery chunk";
    // Without a recovery chunk the job must give up before asking for a passphrase.
    EXPECT_TRUE(prompter.passphrase_modes.empty());

    // make() has unset the brand again by the time it returns, so the changes below run without
    // the one the volume was created under.
    const std::string volume = make("branded.vmkv", true);
    const std::string before = vmk_test::read_file(volume);
    const struct {
        const char* what;
        C_RECOVERY_PROMPTER::ANSWER answer;
        const char* new_password;
        VOLUME_ERROR expected;
    } refusals[] = {
        {"wrong passphrase", {PROMPT_ENTERED, "Group Admin Pa55w0rd"}, "new", VE_WRONG_PASSWORD},
        {"cancelled", {PROMPT_CANCELLED, ""}, "new", VE_CANCELLED},
        {"no new password", {PROMPT_ENTERED, k_admin_password}, nullptr, VE_INTERNAL},
        {"empty new password", {PROMPT_ENTERED, k_admin_password}, "", VE_PASSWORD_INVALID},
    };
    for (const auto& c : refusals) {
        // Queues a single answer per row, so each attempt gets its own passphrase.
        prompter.passphrases = {c.answer};
        EXPECT_EQ(attempt_backdoor_change_password(volume.c_str(), c.new_password), c.expected) << c.what;
        EXPECT_EQ(vmk_test::read_file(volume), before) << c.what;
    }
    // Neither the length limits nor the old password apply to the administrator.
    prompter.passphrases = {{PROMPT_ENTERED, k_admin_password}};
    ASSERT_EQ(attempt_backdoor_change_password(volume.c_str(), "short"), VE_SUCCESS);
    EXPECT_EQ(opens(volume, "short"), VE_SUCCESS);
    EXPECT_EQ(opens(volume, k_old), VE_WRONG_PASSWORD);
    // Four refusals and one success make five prompts: the passphrase is asked for even when the
    // new password is null or empty.
    EXPECT_EQ(prompter.passphrase_modes, std::vector<int>(5, 1));
}

}  // namespace
