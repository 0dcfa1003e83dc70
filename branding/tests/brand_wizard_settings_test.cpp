// The branding wizard's saved answers in a temp user hive, and its page history.
#include <gtest/gtest.h>

#include "branding/brand_wizard_settings.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

namespace {

// Points both hives into a temporary folder, so the tests leave the real settings alone. temp_
// must stay the first member: members are built in order, and the two environment overrides use
// its path.
class WizardSettings : public ::testing::Test {
protected:
    vmk_test::TempDir temp_;
    vmk_test::ScopedEnv user_{"VELLUMARK_CONFIG_HOME", (temp_ / "user").c_str()};
    vmk_test::ScopedEnv machine_{"VELLUMARK_MACHINE_CONFIG", (temp_ / "machine").c_str()};
};

TEST_F(WizardSettings, AnswersAreSavedOnlyOnceAFinalPageWasReachedAndNeverTheSecrets) {
    {
        // The inner block matters: saving is left to the destructor, so the object has to be gone
        // before the hive is examined. With answers_saved not set, not even the key may appear.
        C_BRAND_WIZARD_SETTINGS unsaved;
        unsaved.group_name = "Never kept";
    }
    EXPECT_FALSE(SettingsStore(SettingsHive::user).key_exists(k_brand_wizard_key));
    {
        C_BRAND_WIZARD_SETTINGS s;
        s.group_name = "Field Office";
        s.contact = "help desk";
        s.notice = "";
        s.source_brand_file = "/srv/brands/old.brand";
        s.output_brand_file = "/srv/brands/new.brand";
        s.online_account = "ann";
        s.admin_password = "Admin Secret 77";
        s.online_password = "Online Secret 88";
        s.entry_name = "Card Entry 99";
        s.answers_saved = true;
    }
    // The raw file is searched instead of single values, so a secret would be noticed under
    // whatever name it was written.
    const std::string hive = vmk_test::read_file(SettingsStore::hive_file(SettingsHive::user));
    for (const char* secret : {"Admin Secret 77", "Online Secret 88", "Card Entry 99"})
        EXPECT_EQ(hive.find(secret), std::string::npos) << secret;
    EXPECT_EQ(hive.find("Mechanism"), std::string::npos);

    C_BRAND_WIZARD_SETTINGS s;
    s.load_answers();
    EXPECT_EQ(s.group_name, "Field Office");
    EXPECT_EQ(s.contact, "help desk");
    EXPECT_EQ(s.notice, "");
    EXPECT_EQ(s.source_brand_file, "/srv/brands/old.brand");
    EXPECT_EQ(s.output_brand_file, "/srv/brands/new.brand");
    EXPECT_EQ(s.online_account, "ann");
    EXPECT_EQ(s.admin_password, "");
    // No mechanism was saved, so this is the default that a load leaves in place.
    EXPECT_EQ(s.mechanism, 16u);
}

// The rows show two rules: a group name of 63 bytes fits while one of 64 is dropped whole, not
// shortened, and a mechanism outside the known ones, such as 3, gives way to 16.
TEST_F(WizardSettings, LoadingKeepsEachFieldsLimitAndTheKnownGroups) {
    SettingsStore store(SettingsHive::user);
    struct CASE {
        std::string group;
        uint32_t mechanism;  // 0: none stored
        std::string loaded_group;
        uint32_t loaded_mechanism;
    } cases[] = {
        {std::string(63, 'g'), 2, std::string(63, 'g'), 2},
        {std::string(64, 'g'), 5, "", 5},  // too long for its field: not taken
        {"G", 14, "G", 14},
        {"G", 3, "G", 16},
        {"G", 0, "G", 16},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.mechanism);
        // Clears the previous row; otherwise a row that stores no mechanism would load the one
        // left before it.
        store.delete_tree(k_brand_wizard_key);
        ASSERT_EQ(store.write_text(k_brand_wizard_key, "GroupName", c.group), 0);
        if (c.mechanism) {
            ASSERT_EQ(store.write_u32(k_brand_wizard_key, "Mechanism", c.mechanism), 0);
        }
        C_BRAND_WIZARD_SETTINGS s;
        s.load_answers();
        EXPECT_EQ(s.group_name, c.loaded_group);
        EXPECT_EQ(s.mechanism, c.loaded_mechanism);
    }
}

TEST_F(WizardSettings, PageHistory) {
    C_BRAND_WIZARD_SETTINGS s;
    EXPECT_EQ(s.page_history_pop(), -1);
    EXPECT_EQ(s.page_history_push(130), 130);
    EXPECT_EQ(s.page_history_pop(), -1);  // the welcome page alone stays
    EXPECT_EQ(s.page_history, std::vector<int>{130});
    for (int id : {157, 139, 140}) s.page_history_push(id);
    // The history is now 130, 157, 139, 140. A pop removes the current page and answers the one
    // before it: 140 goes and 139 is returned, then 139 goes and 157 is returned, which leaves 130
    // and 157.
    EXPECT_EQ(s.page_history_pop(), 139);
    EXPECT_EQ(s.page_history_pop(), 157);
    EXPECT_EQ(s.page_history, (std::vector<int>{130, 157}));
    s.page_history_clear();
    EXPECT_TRUE(s.page_history.empty());
}

TEST_F(WizardSettings, ProposedBrandFileStaysInTheFolder) {
    // HOME and the sudo and pkexec ids are all overridden, so the expected paths do not depend on
    // who runs the test.
    vmk_test::ScopedEnv home("HOME", "/home/ann"), sudo("SUDO_UID", nullptr), pkexec("PKEXEC_UID", nullptr);
    struct CASE {
        std::string group, file;
    } cases[] = {
        {"x", "/home/ann/Vellumark/x.brand"},
        {"Field Office", "/home/ann/Vellumark/Field Office.brand"},
        {"../../etc/cron.d/x", "/home/ann/Vellumark/.._.._etc_cron.d_x.brand"},
        {"..", "/home/ann/Vellumark/_.brand"},
        {"", "/home/ann/Vellumark/_.brand"},
        {std::string(300, 'g'), "/home/ann/Vellumark/" + std::string(249, 'g') + ".brand"},
    };
    // A group name must become one file name inside the folder: slashes turn into underscores, and
    // ".." or an empty name becomes "_". The 300-byte name is cut to 249, which with the 6 bytes
    // of ".brand" makes 255, the usual Linux limit for a file name.
    for (const CASE& c : cases) EXPECT_EQ(C_BRAND_WIZARD_SETTINGS::proposed_output_file(c.group), c.file);
}

}  // namespace
