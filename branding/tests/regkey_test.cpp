// C_REGKEY over the settings store, in temp hives.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "branding/regkey.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

namespace {

// Points the user and the machine hive at two folders of one temp directory for each test, so
// C_REGKEY and a SettingsStore opened beside it meet in the same storage. temp_ has to stay the
// first member: the two environment guards build their paths from it, and members are made in the
// order they are declared.
class RegKey : public ::testing::Test {
protected:
    vmk_test::TempDir temp_;
    vmk_test::ScopedEnv user_{"VELLUMARK_CONFIG_HOME", (temp_ / "user").c_str()};
    vmk_test::ScopedEnv machine_{"VELLUMARK_MACHINE_CONFIG", (temp_ / "machine").c_str()};
};

TEST_F(RegKey, NothingWorksBeforeARootAndUnknownRootsFail) {
    C_REGKEY key;
    // A marker value: the failed read must leave it alone, which is checked after the calls.
    uint32_t word = 7;
    size_t size = 4;
    char buffer[4];
    EXPECT_FALSE(key.open("Software"));
    EXPECT_EQ(regkey_last_error(), REG_INVALID_PARAMETER);
    EXPECT_FALSE(key.create("Software", ""));
    EXPECT_FALSE(key.read_dword("x", &word));
    EXPECT_FALSE(key.read_value("x", buffer, &size));
    EXPECT_FALSE(key.write_string("x", "y", 0));
    EXPECT_EQ(regkey_last_error(), REG_INVALID_PARAMETER);
    EXPECT_EQ(word, 7u);

    // A refused root leaves the key without one, so the open that follows fails for the missing
    // root and not for a missing key.
    for (REG_ROOT root : {REG_ROOT::users, REG_ROOT::current_config}) {
        EXPECT_FALSE(key.set_root(root));
        EXPECT_EQ(regkey_last_error(), REG_NOT_SUPPORTED);
        EXPECT_FALSE(key.open("Software"));
        EXPECT_EQ(regkey_last_error(), REG_INVALID_PARAMETER);
    }

    // The last error belongs to the thread that failed.
    ASSERT_TRUE(key.set_root(REG_ROOT::current_user));
    std::thread([] {
        C_REGKEY other;
        EXPECT_FALSE(other.open("x"));
        EXPECT_EQ(regkey_last_error(), REG_INVALID_PARAMETER);
    }).join();
    // The join makes sure the other thread has failed by now. The success seen here was set by
    // set_root, which replaced the error left by the loop above.
    EXPECT_EQ(regkey_last_error(), REG_SUCCESS);
}

// Three roots share two hives: the classes root lies in the machine hive under Software\Classes,
// which is why its expected path holds Software twice. Values are written by one of C_REGKEY and
// SettingsStore and read by the other, so a wrong mapping cannot cancel itself out.
TEST_F(RegKey, RootsReachTheirHivesAndPathsGrow) {
    struct CASE {
        REG_ROOT root;
        const char* name;
        SettingsHive hive;
        std::string hive_key;
    } cases[] = {
        {REG_ROOT::current_user, "HKEY_CURRENT_USER", SettingsHive::user, "Software\\Morvane\\Wizard"},
        {REG_ROOT::local_machine, "HKEY_LOCAL_MACHINE", SettingsHive::machine, "Software\\Morvane\\Wizard"},
        {REG_ROOT::classes_root, "HKEY_CLASSES_ROOT", SettingsHive::machine,
         "Software\\Classes\\Software\\Morvane\\Wizard"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Both hives are emptied for each row, so the first open finds nothing whatever the row
        // before wrote.
        std::filesystem::remove_all(temp_ / "user");
        std::filesystem::remove_all(temp_ / "machine");
        C_REGKEY key;
        ASSERT_TRUE(key.set_root(c.root));
        EXPECT_EQ(key.path(), c.name);
        EXPECT_FALSE(key.open("Software\\Morvane"));
        EXPECT_EQ(regkey_last_error(), REG_NOT_FOUND);
        EXPECT_EQ(key.path(), c.name);  // a failed open leaves the key as it was

        ASSERT_TRUE(key.create("Software\\Morvane", "class"));
        // Each create or open starts from the key reached so far and adds to its path, so this one
        // makes Wizard below Morvane.
        ASSERT_TRUE(key.create("Wizard", nullptr));
        EXPECT_EQ(key.path(), std::string(c.name) + "\\Software\\Morvane\\Wizard");
        ASSERT_TRUE(key.write_string("Group", "Field Office", 0));
        std::string stored;
        ASSERT_EQ(SettingsStore(c.hive).read_text(c.hive_key, "Group", &stored), 0);
        EXPECT_EQ(stored, "Field Office");
        ASSERT_EQ(SettingsStore(c.hive).write_u32(c.hive_key, "Count", 0x01020304), 0);

        C_REGKEY reader;
        ASSERT_TRUE(reader.set_root(c.root));
        ASSERT_TRUE(reader.open("Software"));
        ASSERT_TRUE(reader.open("Morvane"));
        EXPECT_EQ(reader.info().subkeys, 1u);
        EXPECT_EQ(reader.info().longest_subkey, 6u);
        ASSERT_TRUE(reader.open("Wizard"));
        EXPECT_EQ(reader.info().values, 2u);
        // Name lengths leave out the closing zero, 5 for both Group and Count, while data lengths
        // include it for text: 12 characters and the zero give 13, more than the 4 bytes of Count.
        EXPECT_EQ(reader.info().longest_value_name, 5u);
        EXPECT_EQ(reader.info().longest_value_data, 13u);  // "Field Office" and its zero
        uint32_t word = 0;
        // Asked for as "count" though stored as "Count": value names match without regard to case.
        ASSERT_TRUE(reader.read_dword("count", &word));
        EXPECT_EQ(word, 0x01020304u);
        EXPECT_FALSE(reader.read_dword("Group", &word));
        EXPECT_EQ(regkey_last_error(), REG_BAD_DATA);
        EXPECT_FALSE(reader.read_dword("Missing", &word));
        EXPECT_EQ(regkey_last_error(), REG_NOT_FOUND);

        // The earlier key is closed by a new root.
        ASSERT_TRUE(reader.set_root(c.root));
        EXPECT_EQ(reader.path(), c.name);
        // Count still exists under Wizard, but the reader is back at the root, where there is no
        // such value.
        EXPECT_FALSE(reader.read_dword("Count", &word));
    }
}

TEST_F(RegKey, ReadValueSizesAndWriteStringLengths) {
    C_REGKEY key;
    ASSERT_TRUE(key.set_root(REG_ROOT::current_user));
    ASSERT_TRUE(key.create("Software\\Test", ""));
    ASSERT_TRUE(key.write_string("Whole", "abc", 0));
    // A length of 0 above takes the whole text. Here 3 keeps "abc", and the closing zero is added
    // to it, so 4 bytes are read back.
    ASSERT_TRUE(key.write_string("Cut", "abcdef", 3));
    // The 6 bytes span the inner zero, but the text ends there: "ab" and its zero make the 3 bytes
    // expected below.
    ASSERT_TRUE(key.write_string("Past the zero", "ab\0cd", 6));
    ASSERT_EQ(SettingsStore(SettingsHive::user).write_u32("Software\\Test", "Word", 0xA1B2C3D4), 0);

    struct CASE {
        const char* name;
        size_t room;
        bool ok;
        uint32_t error;
        size_t size;
        std::string data;
    } cases[] = {
        {"Whole", 16, true, REG_SUCCESS, 4, std::string("abc\0", 4)},
        {"Whole", 4, true, REG_SUCCESS, 4, std::string("abc\0", 4)},
        {"Whole", 3, false, REG_MORE_DATA, 4, ""},
        {"Cut", 16, true, REG_SUCCESS, 4, std::string("abc\0", 4)},
        {"Past the zero", 16, true, REG_SUCCESS, 3, std::string("ab\0", 3)},
        {"Word", 4, true, REG_SUCCESS, 4, "\xD4\xC3\xB2\xA1"},
        {"Missing", 16, false, REG_NOT_FOUND, 16, ""},
    };
    // The size goes in as the room and comes out as the bytes stored, closing zero included. With
    // room 3 for "abc" it reports the 4 needed, and for a missing value it stays at the 16 passed
    // in.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        size_t size = c.room;
        EXPECT_EQ(key.read_value(c.name, buffer, &size), c.ok);
        EXPECT_EQ(regkey_last_error(), c.error);
        EXPECT_EQ(size, c.size);
        if (c.ok) {
            // Built with the returned size because the data includes its closing zero. The number
            // arrives low byte first, so 0xA1B2C3D4 reads as D4 C3 B2 A1.
            EXPECT_EQ(std::string(buffer, size), c.data);
        } else {
            EXPECT_EQ(buffer[0], '#');  // nothing written on failure
        }
    }
}

}  // namespace
