/*
 * Checks how token settings are loaded from and saved to the user's settings store, and that two
 * kinds of writer can share one key. An object made with 1 stands for the dialog and saves its
 * screen position; one made with 0 saves the other values and leaves the position alone. Each test
 * has its own configuration folder, set through the environment before a store is opened. Stored
 * values are prepared and checked through the store itself, so a save is not judged by the object
 * that made it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/volume/tests/volume_fixture.h"
#include "engine/devices/token_settings.h"
#include "platform/settings/settings_store.h"

using namespace vmk_test;

namespace {

class TokenSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str(), 1); }
    void TearDown() override { ::unsetenv("VELLUMARK_CONFIG_HOME"); }
    SettingsStore store() { return SettingsStore(SettingsHive::user); }
    // The starting value stays in place when nothing can be read, so 0xFFFFFFFF means "not
    // stored".
    uint32_t number(const char* name) {
        uint32_t n = 0xFFFFFFFF;
        store().read_u32(TOKEN_SETTINGS_KEY, name, &n);
        return n;
    }
    TempDir dir_;
};

TEST_F(TokenSettingsTest, MissingKeyGivesDefaultsAndSaveCreatesIt) {
    C_TOKEN_SETTINGS s(0);
    EXPECT_EQ(s.load(), 1);
    EXPECT_EQ(s.DialogScreenX, 200u);
    EXPECT_EQ(s.DialogScreenY, 200u);
    EXPECT_EQ(s.PINCacheDelay, 300u);
    EXPECT_EQ(s.LockdownOnRemove, 1u);
    EXPECT_EQ(s.RevealPasswords, 0u);
    EXPECT_EQ(s.VirtualSmartcardTabFirst, 1u);
    EXPECT_EQ(s.PKCS11Library, "");
    // Loading must not create the key; the first save does.
    EXPECT_FALSE(store().key_exists(TOKEN_SETTINGS_KEY));
    s.PKCS11Library = "/usr/lib/softhsm/libsofthsm2.so";
    EXPECT_EQ(s.save(), 1);
    C_TOKEN_SETTINGS again(0);
    again.load();
    EXPECT_EQ(again.PKCS11Library, "/usr/lib/softhsm/libsofthsm2.so");
    // The default is written too, not just the library that was changed.
    EXPECT_EQ(number("PINCacheDelay"), 300u);
}

TEST_F(TokenSettingsTest, TheTwoWritersKeepEachOthersValues) {
    C_TOKEN_SETTINGS rest(0);
    rest.PINCacheDelay = 60;
    rest.RevealPasswords = 1;
    ASSERT_EQ(rest.save(), 1);
    EXPECT_EQ(number("DialogScreenX"), 0xFFFFFFFFu);  // the position is not this writer's

    C_TOKEN_SETTINGS dialog(1);
    dialog.load();
    EXPECT_EQ(dialog.PINCacheDelay, 60u);
    dialog.DialogScreenX = 640;
    dialog.DialogScreenY = 480;
    dialog.PINCacheDelay = 999;  // changed in memory, never written by the dialog
    ASSERT_EQ(dialog.save(), 1);
    EXPECT_EQ(number("DialogScreenX"), 640u);
    EXPECT_EQ(number("PINCacheDelay"), 60u);

    // A writer that loaded before the dialog moved still leaves the position alone.
    rest.LockdownOnRemove = 0;
    // rest has not loaded since the dialog saved, so its own position is not 640 and writing it
    // would undo the move.
    ASSERT_EQ(rest.save(), 1);
    EXPECT_EQ(number("DialogScreenX"), 640u);
    EXPECT_EQ(number("DialogScreenY"), 480u);
    EXPECT_EQ(number("LockdownOnRemove"), 0u);
}

TEST_F(TokenSettingsTest, ValuesOfTheWrongKindKeepDefaultsAndLongLibrariesAreCut) {
    // The store's writers return 0 for success, unlike load() and save(), which return 1.
    ASSERT_EQ(store().write_text(TOKEN_SETTINGS_KEY, "PINCacheDelay", "60"), 0);
    ASSERT_EQ(store().write_binary(TOKEN_SETTINGS_KEY, "DialogScreenX", {1, 2}), 0);
    // The one number of the right kind: 17 is taken while its neighbours fall back, so the
    // fallback works value by value.
    ASSERT_EQ(store().write_u32(TOKEN_SETTINGS_KEY, "DialogScreenY", 17), 0);
    ASSERT_EQ(store().write_text(TOKEN_SETTINGS_KEY, "PKCS11Library", std::string(300, 'l')), 0);
    C_TOKEN_SETTINGS s(0);
    s.PKCS11Library = "kept?";
    s.load();
    EXPECT_EQ(s.PINCacheDelay, 300u);
    EXPECT_EQ(s.DialogScreenX, 200u);
    EXPECT_EQ(s.DialogScreenY, 17u);
    // 300 characters are cut to 259, and the text set before load() is replaced.
    EXPECT_EQ(s.PKCS11Library, std::string(259, 'l'));

    // A stored empty text is a value like any other and replaces the 259 characters loaded before.
    ASSERT_EQ(store().write_text(TOKEN_SETTINGS_KEY, "PKCS11Library", ""), 0);
    s.load();
    EXPECT_EQ(s.PKCS11Library, "");
}

TEST_F(TokenSettingsTest, SaveReportsAKeyThatCannotBeWritten) {
    // The hive's place is taken by a folder: nothing can be written there.
    std::filesystem::create_directories(SettingsStore::hive_file(SettingsHive::user));
    C_TOKEN_SETTINGS s(0);
    // load() still returns 1 when the hive cannot be read as a file, so the failure shows up at
    // save(), for both kinds of writer.
    EXPECT_EQ(s.load(), 1);
    EXPECT_EQ(s.save(), 0);
    C_TOKEN_SETTINGS dialog(1);
    EXPECT_EQ(dialog.save(), 0);
}

}  // namespace
