/*
 * Checks the INI profile reader and writer against a real file in a temporary folder that is made
 * and removed around each test. A test puts exact text on disk, calls the functions by path, and
 * then compares either the returned strings or the whole file, so line ends and blank lines count
 * as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/settings/profile_ini.h"

namespace fs = std::filesystem;

namespace {

class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vmk-ini-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "CONFIG.INI").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(Profile, ReadingFollowsTheProfileRules) {
    write(
        "\xEF\xBB\xBF; comment\n"
        "[Global]\n"
        "VolumeDirectory = C:\\Vellumark\\ \n"
        "MinDigits=2\n"
        "  [ VMKOPEN ]  \n"
        "Drive=E:\n"
        "drive=second key of the name\n"
        ";Sound=1\n"
        "Quoted=\"  kept blanks  \"\n"
        "Single='x'\n"
        "Half=\"x\n"
        "Empty=\n"
        "NoEquals\n"
        "Spaced Key = v ; not a comment\n"
        "[vmkopen]\n"
        "Extra=later section of the same name\n");
    // The first match wins for keys and sections alike: DRIVE gives "E:", and Extra, present only
    // in the second [vmkopen], gives the default. A matching pair of quotes is stripped, while the
    // lone quote of Half stays.
    struct Case {
        const char* section;
        const char* key;
        const char* value;  // with the default "DEF"
    } const cases[] = {
        {"global", "volumedirectory", "C:\\Vellumark\\"},
        {"VMKOPEN", "DRIVE", "E:"},
        {"vmkopen", "Sound", "DEF"},
        {"VMKOPEN", "Quoted", "  kept blanks  "},
        {"VMKOPEN", "Single", "x"},
        {"VMKOPEN", "Half", "\"x"},
        {"VMKOPEN", "Empty", ""},
        {"VMKOPEN", "NoEquals", "DEF"},
        {"VMKOPEN", "spaced key", "v ; not a comment"},
        {"VMKOPEN", "Extra", "DEF"},
        {"Missing", "Drive", "DEF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(get_profile_string(path_, c.section, c.key, "DEF"), c.value);
    }
    EXPECT_EQ(get_profile_int(path_, "Global", "MinDigits", 9), 2);
    EXPECT_EQ(get_profile_int(path_, "Global", "MaxDigits", 9), 9);
    std::string raw;
    EXPECT_EQ(get_profile_raw(path_, "vmkopen", "quoted", &raw), 1);
    EXPECT_EQ(raw, "\"  kept blanks  \"");
    EXPECT_EQ(get_profile_string(path_ + ".none", "Global", "MinDigits", "DEF"), "DEF");
}

TEST_F(Profile, WritingReplacesAppendsAndRemoves) {
    write("[Global]\r\nA=1\r\n\r\n[VMKOPEN]\r\nDrive=E:\r\nSound=1\r\n\r\n[Other]\r\nX=y\r\n");
    ASSERT_EQ(write_profile_string(path_, "vmkopen", "DRIVE", "F:"), 0);
    ASSERT_EQ(write_profile_string(path_, "VMKOPEN", "Go", "1"), 0);
    ASSERT_EQ(write_profile_string(path_, "VMKOPEN", "Sound", nullptr), 0);
    ASSERT_EQ(write_profile_string(path_, "New", "K", "v"), 0);
    // DRIVE takes over the caller's spelling, Go lands before the blank line that closes its
    // section, and the new section is set off by a blank line and uses the file's CR LF.
    EXPECT_EQ(read(),
              "[Global]\r\nA=1\r\n\r\n[VMKOPEN]\r\nDRIVE=F:\r\nGo=1\r\n\r\n[Other]\r\nX=y\r\n\r\n[New]\r\nK=v\r\n");
    // A line break in a value or an equals sign in a key would read back as something else, so
    // both are refused.
    EXPECT_EQ(write_profile_string(path_, "New", "Bad", "two\nlines"), EINVAL);
    EXPECT_EQ(write_profile_string(path_, "New", "K=1", "v"), EINVAL);

    // A missing file is created, with plain line ends.
    fs::remove(path_);
    ASSERT_EQ(write_profile_string(path_, "VMKMAKE", "Size", "10"), 0);
    EXPECT_EQ(read(), "[VMKMAKE]\nSize=10\n");
    EXPECT_FALSE(fs::exists(path_ + ".new"));
}

}  // namespace
