// The administrator's reset of a closed volume: the step that stops each refusal, a file
// left byte for byte as it was by every refusal, and each kind of administrator data; and
// the service's Information answer as the sheet reads it.
#include <gtest/gtest.h>

#include "engine/brand/tests/brand_fixture.h"
#include "engine/reset/admin_reset.h"
#include "engine/reset/admin_service.h"
#include "engine/reset/tests/reset_volume_fixture.h"
#include "platform/tests/test_util.h"

namespace {

using vmk_test::read_file;

constexpr char k_old[] = "Old Pa55word one";

// Each test gets its own brand object and temporary directory, so volumes changed by one test are
// not seen by another.
class AdminReset : public ::testing::Test {
protected:
    void SetUp() override { vmk_brand_test::load_record(&brand_, 2); }

    // A null brand gives a volume without administrator recovery data, the one the refusal table
    // calls plain.
    std::string make(const std::string& name, bool branded) {
        const std::string path = dir_ / name;
        vmk_reset_test::make_volume(path, branded ? &brand_ : nullptr, k_old);
        return path;
    }
    static VOLUME_ERROR opens(const std::string& path, const char* password) {
        return vmk_reset_test::volume_opens(path, password);
    }

    C_BRAND_FILE brand_;
    vmk_test::TempDir dir_;
};

// Each row fails for one reason, and the outcome must name both the step that stopped the reset
// and the error it gave. The two rows with an unusable new password carry the right passphrase, so
// they get past the unlock and stop at ADMIN_RESET_NEW_PASSWORD.
TEST_F(AdminReset, RefusalsNameTheirStepAndLeaveTheFileAsItWas) {
    const std::string branded = make("branded.vmkv", true), plain = make("plain.vmkv", false);
    const std::string admin = vmk_brand_test::k_admin_password;
    struct Case {
        const char* what;
        std::string file;
        const char* admin_data;
        const char* new_password;
        ADMIN_RESET_STEP step;
        VOLUME_ERROR result;
    };
    // The rows keep raw pointers into admin, so that string has to outlive the table.
    const std::vector<Case> cases = {
        {"missing file", dir_ / "missing.vmkv", admin.c_str(), "New one", ADMIN_RESET_OPEN, VE_CANNOT_OPEN_FILE},
        {"no recovery data", plain, admin.c_str(), "New one", ADMIN_RESET_UNLOCK, VE_INCOMPATIBLE_VERSION},
        {"wrong passphrase", branded, "Group Admin Pa55w0rd", "New one", ADMIN_RESET_UNLOCK, VE_WRONG_PASSWORD},
        {"no administrator data", branded, nullptr, "New one", ADMIN_RESET_UNLOCK, VE_PASSWORD_MISSING},
        {"empty new password", branded, admin.c_str(), "", ADMIN_RESET_NEW_PASSWORD, VE_INTERNAL},
        {"no new password", branded, admin.c_str(), nullptr, ADMIN_RESET_NEW_PASSWORD, VE_INTERNAL},
    };
    for (const Case& c : cases) {
        // Read anew for each row, because the rows use different files. For the missing file both
        // reads are of an absent path, so the comparison also shows that the refused reset did not
        // create it.
        const std::string before = read_file(c.file);
        const S_ADMIN_RESET outcome = reset_password_with_admin_data(c.file.c_str(), c.admin_data, c.new_password);
        EXPECT_EQ(outcome.step, c.step) << c.what;
        EXPECT_EQ(outcome.result, c.result) << c.what;
        EXPECT_EQ(read_file(c.file), before) << c.what;
    }
}

TEST_F(AdminReset, PassphraseAndCardSecretBothSetTheNewPassword) {
    const std::string volume = make("branded.vmkv", true);
    S_ADMIN_RESET outcome = reset_password_with_admin_data(volume.c_str(), vmk_brand_test::k_admin_password, "Second one");
    // A completed reset reports the last step, ADMIN_RESET_WRITE, so the step alone does not tell
    // success from a failed write; the result has to be checked with it.
    EXPECT_EQ(outcome.step, ADMIN_RESET_WRITE);
    EXPECT_EQ(outcome.result, VE_SUCCESS);
    EXPECT_EQ(opens(volume, "Second one"), VE_SUCCESS);
    // The old password must stop working, which shows that it was replaced and not merely joined
    // by a second one.
    EXPECT_EQ(opens(volume, k_old), VE_WRONG_PASSWORD);

    uint8_t secret[BRAND_SECRET_SIZE], form[ADMIN_DATA_SIZE];
    // The secret is derived from the same passphrase that has just worked, so it belongs to this
    // volume's administrator. Without it the form would be filled from uninitialised bytes, hence
    // the ASSERT.
    ASSERT_TRUE(brand_.derive_secret(vmk_brand_test::k_admin_password, secret));
    make_admin_data_form(form, ADMIN_DATA_SECRET, secret);
    // The form starts with a zero byte followed by its kind. A passphrase that is not empty cannot
    // start with zero, so the two kinds of administrator data can share one parameter.
    EXPECT_EQ(form[0], 0);
    EXPECT_EQ(form[1], ADMIN_DATA_SECRET);
    // This runs on the volume that the passphrase has already reset, so it also shows that a reset
    // leaves the administrator data usable for the next one.
    outcome = reset_password_with_admin_data(volume.c_str(), form, "Third one");
    EXPECT_EQ(outcome.step, ADMIN_RESET_WRITE);
    EXPECT_EQ(outcome.result, VE_SUCCESS);
    EXPECT_EQ(opens(volume, "Third one"), VE_SUCCESS);

    // Another secret is not this volume's.
    secret[7] ^= 1;
    make_admin_data_form(form, ADMIN_DATA_SECRET, secret);
    // The snapshot has to be taken here, after the two successful resets, since both rewrote the
    // volume.
    const std::string before = read_file(volume);
    outcome = reset_password_with_admin_data(volume.c_str(), form, "Fourth one");
    EXPECT_EQ(outcome.step, ADMIN_RESET_UNLOCK);
    EXPECT_EQ(outcome.result, VE_WRONG_PASSWORD);
    EXPECT_EQ(read_file(volume), before);
}

TEST(ResetInformation, TheIslandIsReadOnlyWhenItCarriesWhatThePageNeeds) {
    struct Case {
        const char* what;
        std::string island;
        int read;
        const char* status;
        const char* data;
    };
    // Elements that are present but empty are enough, as the nested row shows with its empty
    // Description and Data, and it also does without RequestID. Leaving out Status or Data refuses
    // the whole island. The complete row expects the escaped ampersand back as a single character.
    const std::vector<Case> cases = {
        {"complete", "<Information><Status>Approved</Status><Description>d</Description><RequestID>R</RequestID>"
                     "<Data>AB&amp;C</Data></Information>", 1, "Approved", "AB&C"},
        {"nested deeper", "<Answer><Information><Status>Pending</Status><Description/><Data/></Information></Answer>", 1,
         "Pending", ""},
        {"no Data", "<Information><Status>Ready</Status><Description>d</Description></Information>", 0, "", ""},
        {"no Status", "<Information><Description>d</Description><Data/></Information>", 0, "", ""},
        {"not XML", "<Information><Status>Ready</Status>", 0, "", ""},
        {"another root", "<Info><Status>Ready</Status><Description/><Data/></Info>", 0, "", ""},
        {"empty", "", 0, "", ""},
    };
    for (const Case& c : cases) {
        S_RESET_INFORMATION information;
        // The marker shows that a refused read leaves the caller's status as it was; rows with
        // read 0 expect to find it again.
        information.status = "before";
        EXPECT_EQ(read_reset_information(c.island, &information), c.read) << c.what;
        EXPECT_EQ(information.status, c.read ? c.status : "before") << c.what;
        if (c.read) {
            EXPECT_EQ(information.data, c.data) << c.what;
        }
    }
    // Words are matched exactly.
    EXPECT_EQ(reset_status_index("Approved"), RESET_STATUS_APPROVED);
    EXPECT_EQ(reset_status_index("Error"), RESET_STATUS_ERROR);
    EXPECT_EQ(reset_status_index("approved"), -1);
    EXPECT_EQ(reset_status_index(" Ready"), -1);
    EXPECT_EQ(reset_status_index(""), -1);
}

}  // namespace
