/*
 * Exercises how program settings are looked up and saved across the command line, CONFIG.INI and
 * the per-user settings store, along with the mapping history, per-volume preferences, drive
 * choice and desktop shortcuts built on them. The fixture gives each test a fresh temporary folder
 * and points the store and the INI lookup at it through environment variables and set_ini_section.
 * Both are state of the whole process, so they are set before a test reads anything and undone
 * afterwards. Tests often write through one function and read back through another, or through the
 * raw store, to check the stored form as well as the result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

#include "engine/common/keywords.h"
#include "engine/common/settings.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"

namespace fs = std::filesystem;

namespace {

const std::string k_root = "Software\\Morvane\\Vellumark16";

class Settings : public ::testing::Test {
protected:
    // The two variables must be set before a SettingsStore is opened, or the test would work on
    // the real settings of whoever runs it. The prog folder stands for the program's install
    // folder; vmkopen itself need not exist, since its path only supplies the INI folder and
    // section name.
    void SetUp() override {
        char tmpl[] = "/tmp/vmk-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("VELLUMARK_MACHINE_CONFIG", (dir_ / "machine").c_str(), 1);
        fs::create_directories(dir_ / "prog");
        set_ini_section(true, (dir_ / "prog" / "vmkopen").c_str(), nullptr);
    }
    // The INI section is switched off before the folder goes, so a later test cannot inherit a
    // path that no longer exists.
    void TearDown() override {
        set_ini_section(false, nullptr, nullptr);
        unsetenv("VELLUMARK_CONFIG_HOME");
        unsetenv("VELLUMARK_MACHINE_CONFIG");
        fs::remove_all(dir_);
    }
    void write_ini(const std::string& text) { std::ofstream(dir_ / "prog" / "CONFIG.INI") << text; }
    // Line ends come back as stored, which lets a test compare CRLF exactly.
    std::string read_ini() {
        std::ifstream in(dir_ / "prog" / "CONFIG.INI");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    SettingsStore user() { return SettingsStore(SettingsHive::user); }
    fs::path dir_;
};

TEST_F(Settings, IniSectionNamedAfterTheModule) {
    EXPECT_EQ(config_ini_path(), (dir_ / "prog" / "CONFIG.INI").string());
    // With a third argument the section takes that name and the module path supplies just the
    // folder. The file spells it [vmkmake], so this also shows that section names match without
    // case.
    set_ini_section(true, (dir_ / "prog" / "libvmkcore.so").c_str(), "VMKMAKE");
    write_ini("[vmkmake]\nSize=10\n");
    std::optional<std::string> text;
    EXPECT_EQ(get_setting(nullptr, "SIZE", 4, &text, nullptr), 1);
    EXPECT_EQ(text, "10");
    // CONFIG.INI is still on disk here; the lookup fails because the section is switched off.
    set_ini_section(false, nullptr, nullptr);
    EXPECT_EQ(get_setting(nullptr, "SIZE", 4, &text, nullptr), 0);

    // Without a module: the running program, its folder and its name.
    set_ini_section(true, nullptr, nullptr);
    // This CONFIG.INI lies beside the test program, outside dir_, so TearDown does not reach it
    // and the test removes it itself.
    const fs::path self = fs::canonical("/proc/self/exe");
    EXPECT_EQ(config_ini_path(), (self.parent_path() / "CONFIG.INI").string());
    std::ofstream(self.parent_path() / "CONFIG.INI") << "[" << self.stem().string() << "]\nSize=12\n";
    EXPECT_EQ(get_setting(nullptr, "SIZE", 4, &text, nullptr), 1);
    EXPECT_EQ(text, "12");
    fs::remove(self.parent_path() / "CONFIG.INI");
}

TEST_F(Settings, GetSettingFromCommandLineAgentAndIni) {
    // PASS stands in both [Global] and [VMKOPEN] with different values, so the expected FROM INI
    // proves which section was read. The second [vmkopen] does the same for a repeated section
    // with its other Drive value.
    write_ini(
        "[Global]\nPass=global\n"
        "[VMKOPEN]\n"
        "PASS=from ini\n"
        "Map=\"/home/Ann/x y.vmkv\"\n"
        "Drive=e:\n"
        "ReadOnly=yes\n"
        "Silent=off\n"
        "Sound=1\n"
        "[vmkopen]\nDrive=ignored, the first section wins\n");
    // This 0 contradicts Sound=1 in CONFIG.INI, so the flag expected for "sound" shows which
    // source was asked first.
    ASSERT_EQ(user().write_u32(k_root + "\\VMKAGENT", "MapDlgSound", 0), 0);

    // A text of "untouched" or a flag of -1 means get_setting left that output alone, while
    // nullopt means it cleared the text because the keyword was found without a value. With
    // PASSWORD and a minimum of 4 the key may shrink to PASS, which the file has; with 5 the
    // shortest form is PASSW, so nothing is found.
    struct Case {
        const char* line;  // null: no command line
        const char* keyword;
        int min_length;
        int result;
        std::optional<std::string> text;
        int flag;
    } const cases[] = {
        // the command line first, abbreviated
        {"/PASSW=\"Typed\"", "PASSWORD", 4, 1, "Typed", -1},
        {"/MAP=\"/a b\" /GO", "GO", 2, 1, std::nullopt, 1},
        // CONFIG.INI: the key shortened down to the minimum length
        {nullptr, "PASSWORD", 4, 1, "FROM INI", -1},
        {nullptr, "PASSWORD", 5, 0, "untouched", -1},
        // quoted values keep their case and blanks; others are upper-cased
        {nullptr, "MAP", 3, 1, "/home/Ann/x y.vmkv", -1},
        {nullptr, "DRIVE", 2, 1, "E:", -1},
        // yes and no words set the flag
        {nullptr, "READONLY", 4, 1, "YES", 1},
        {"/GO", "SILENT", 3, 1, "OFF", 0},
        // the agent's dialog default stands before CONFIG.INI for SOUND
        {nullptr, "sound", 5, 1, "untouched", 0},
        {"/sound", "SOUND", 5, 1, std::nullopt, 1},
        // nowhere
        {"/GO", "EXPLORE", 3, 0, "untouched", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line ? c.line : "-") + " " + c.keyword);
        std::string line = c.line ? c.line : "";
        // The line is prepared in place, and get_setting must be given the prepared form.
        prep_for_parse(line);
        std::optional<std::string> text = "untouched";
        int flag = -1;
        EXPECT_EQ(get_setting(c.line ? line.c_str() : nullptr, c.keyword, c.min_length, &text, &flag), c.result);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(flag, c.flag);
    }
}

TEST_F(Settings, AgentDefaultsForTheFourKeywords) {
    // The two arrays pair up by index: values[i] is the stored name that answers for keywords[i].
    // The mixed case of the keywords is deliberate input.
    const char* values[] = {"MapDlgSound", "MapDlgRemovable", "MapDlgExplore", "UnMapForce"};
    const char* keywords[] = {"SOUND", "Removable", "explore", "FORCE"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(keywords[i]);
        int flag = -1;
        // Nothing is stored yet, so the result is 0; the later calls return 1 as soon as the value
        // exists, whatever its number.
        EXPECT_EQ(get_setting(nullptr, keywords[i], 3, nullptr, &flag), 0);
        ASSERT_EQ(user().write_u32(k_root + "\\VMKAGENT", values[i], 1), 0);
        EXPECT_EQ(get_setting(nullptr, keywords[i], 3, nullptr, &flag), 1);
        EXPECT_EQ(flag, 1);
        // Of the stored numbers tried, 1 turns the flag on, while 7 still counts as found but
        // gives 0.
        ASSERT_EQ(user().write_u32(k_root + "\\VMKAGENT", values[i], 7), 0);
        EXPECT_EQ(get_setting(nullptr, keywords[i], 3, nullptr, &flag), 1);
        EXPECT_EQ(flag, 0);
    }
    // SILENT has no agent default, so with no command line and no CONFIG.INI there is nowhere left
    // to find it.
    int flag = -1;
    EXPECT_EQ(get_setting(nullptr, "SILENT", 3, nullptr, &flag), 0);
}

TEST_F(Settings, SetSettingWritesTheProgramSectionAndReadsBack) {
    write_ini("; policy\r\n[Global]\r\nForceDefaultVolumeDirectory=false\r\n");
    // The flag is passed by pointer so that null can mean "no flag given".
    const int on = 1;
    EXPECT_EQ(set_setting("Map", "/home/Ann/x y.vmkv", nullptr), 1);
    EXPECT_EQ(set_setting("Sound", nullptr, &on), 1);
    // With neither text nor flag there is nothing to store: the result is 0, and the file compared
    // below has no Go line.
    EXPECT_EQ(set_setting("Go", nullptr, nullptr), 0);
    // Lines already in the file stay byte for byte. The new section follows after a blank line,
    // text is written in quotes and a flag as a digit.
    EXPECT_EQ(read_ini(),
              "; policy\r\n[Global]\r\nForceDefaultVolumeDirectory=false\r\n\r\n[vmkopen]\r\n"
              "Map=\"/home/Ann/x y.vmkv\"\r\nSound=1\r\n");
    std::optional<std::string> text;
    int flag = 0;
    EXPECT_EQ(get_setting(nullptr, "MAP", 3, &text, nullptr), 1);
    EXPECT_EQ(text, "/home/Ann/x y.vmkv");
    // The agent's value would win for SOUND; REMOVABLE is not in the hive.
    EXPECT_EQ(set_setting("Removable", nullptr, &on), 1);
    EXPECT_EQ(get_setting(nullptr, "REMOVABLE", 3, nullptr, &flag), 1);
    EXPECT_EQ(flag, 1);

    // Without a section there is no place to write, so saving reports 0.
    set_ini_section(false, nullptr, nullptr);
    EXPECT_EQ(set_setting("Map", "x", nullptr), 0);
}

TEST_F(Settings, ReadDefaultsHonoursForcedVolumeDirectory) {
    std::string file = "unchanged", drive = "unchanged";
    // Values that are not stored leave the caller's strings as they were, so callers can fill in
    // their own defaults beforehand.
    read_defaults(&file, &drive);
    EXPECT_EQ(file, "unchanged");
    EXPECT_EQ(drive, "unchanged");
    EXPECT_FALSE(fs::exists(SettingsStore::hive_file(SettingsHive::user)));  // reading creates nothing

    ASSERT_EQ(write_defaults("/v/a.vmkv", nullptr, "F:", nullptr), 1);
    // Only the words TRUE, on and 1 of those tried force the directory and hold back the last
    // file; "yes" does not, although get_setting accepts YES as a flag. The drive is read in every
    // case.
    struct Case {
        const char* force;
        bool file_read;
    } const cases[] = {{nullptr, true}, {"false", true}, {"TRUE", false}, {"on", false}, {"1", false}, {"yes", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.force ? c.force : "missing");
        write_ini(c.force ? std::string("[Global]\nForceDefaultVolumeDirectory=") + c.force + "\n" : "");
        // Both strings are reset each round, or a value from the round before could pass for a
        // fresh read.
        file = "unchanged";
        drive = "unchanged";
        read_defaults(&file, &drive);
        EXPECT_EQ(file, c.file_read ? "/v/a.vmkv" : "unchanged");
        EXPECT_EQ(drive, "F:");
    }
}

// MapHistory is one string with a letter per remembered volume, newest first. Each letter names a
// subkey of LastRun that holds the entry's details.
std::string history() {
    std::string h;
    SettingsStore(SettingsHive::user).read_text(k_root + "\\LastRun", "MapHistory", &h);
    return h;
}

// A value that is absent reads as an empty string here, which the check for the dropped serial
// number relies on.
std::string entry(char letter, const char* name) {
    std::string v;
    SettingsStore(SettingsHive::user).read_text(k_root + "\\LastRun\\" + letter, name, &v);
    return v;
}

TEST_F(Settings, MapHistoryRules) {
    const std::string hive = SettingsStore::hive_file(SettingsHive::user);
    EXPECT_FALSE(fs::exists(hive));
    ASSERT_EQ(write_defaults("/v/a.vmkv", "A", "D:", "SA"), 1);
    struct stat st;
    ASSERT_EQ(stat(hive.c_str(), &st), 0);  // created on first save, private to the user
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without name or drive only the last file and drive change.
    ASSERT_EQ(write_defaults("/v/z.vmkv", nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(history(), "a");

    ASSERT_EQ(write_defaults("/v/b.vmkv", "B", "E:", "SB"), 1);
    ASSERT_EQ(write_defaults("/v/c.vmkv", "C", "F:", nullptr), 1);
    EXPECT_EQ(history(), "cba");
    // The same file again (spelt another way) keeps one entry, moved to the front; its
    // letter is the lowest free one again.
    ASSERT_EQ(write_defaults("/v/x/../a.vmkv", "A2", "G:", "SA2"), 1);
    EXPECT_EQ(history(), "acb");
    EXPECT_EQ(entry('a', "VolumeName"), "A2");
    char serial[16];
    ASSERT_EQ(FetchSerialNumberByFilepath("/v/a.vmkv", serial, sizeof serial), 1);
    EXPECT_STREQ(serial, "SA2");
    EXPECT_EQ(FetchSerialNumberByFilepath("/v/c.vmkv", serial, sizeof serial), 0);  // stored without serial
    EXPECT_EQ(FetchSerialNumberByFilepath("/v/none.vmkv", serial, sizeof serial), 0);
    // A buffer of 2 holds one character and the terminator, so "SB" becomes "S" and the call still
    // reports success.
    ASSERT_EQ(FetchSerialNumberByFilepath("/v/b.vmkv", serial, 2), 1);  // cut to the buffer
    EXPECT_STREQ(serial, "S");

    // Ten entries at most: the oldest goes, and its letter is taken again.
    for (int i = 0; i < 7; ++i) {
        const std::string f = "/v/n" + std::to_string(i) + ".vmkv";
        ASSERT_EQ(write_defaults(f.c_str(), "N", "H:", "SN"), 1);
    }
    EXPECT_EQ(history(), "jihgfedacb");
    ASSERT_EQ(write_defaults("/v/new.vmkv", "New", "K:", nullptr), 1);
    EXPECT_EQ(history(), "bjihgfedac");  // "/v/b.vmkv", the oldest, dropped; 'b' reused
    EXPECT_EQ(entry('b', "VolumeFile"), "/v/new.vmkv");
    // The reused letter keeps nothing of the entry before it: b.vmkv's serial is gone.
    EXPECT_EQ(entry('b', "SerialNumber"), "");
    // The new volume was saved without a serial number, so a hit here would mean the one left by
    // b.vmkv had survived.
    EXPECT_EQ(FetchSerialNumberByFilepath("/v/new.vmkv", serial, sizeof serial), 0);
    EXPECT_EQ(FetchSerialNumberByFilepath("/v/b.vmkv", serial, sizeof serial), 0);

    std::string file, drive;
    read_defaults(&file, &drive);
    EXPECT_EQ(file, "/v/new.vmkv");
    EXPECT_EQ(drive, "K:");
}

TEST_F(Settings, DamagedHistoryLettersAreIgnored) {
    // The string has 47 characters, so the cut at 31 falls inside the run of c and the final z is
    // not seen. A repeats a without regard to case, and 1 and ? are no letters, which leaves a, b
    // and c; the new entry therefore takes d.
    ASSERT_EQ(user().write_text(k_root + "\\LastRun", "MapHistory", "aA1a?b" + std::string(40, 'c') + "z"), 0);
    ASSERT_EQ(write_defaults("/v/q.vmkv", "Q", "D:", nullptr), 1);
    EXPECT_EQ(history(), "dabc");  // 31 characters read; only letters, each once
}

TEST_F(Settings, PromptSuppressedAndStickyDriveTables) {
    // A missing serial number counts as suppressed, whereas a serial that is merely unknown, as
    // two lines below, does not.
    EXPECT_EQ(IsVolumeSmartcardPromptSuppressed(""), 1);
    EXPECT_EQ(IsVolumeSmartcardPromptSuppressed(nullptr), 1);
    EXPECT_EQ(IsVolumeSmartcardPromptSuppressed("0A1B"), 0);
    EXPECT_EQ(SetVolumeSmartcardPromptSuppressed("0A1B", 1), 1);
    EXPECT_EQ(IsVolumeSmartcardPromptSuppressed("0a1b"), 1);  // value names without case
    // 2 is accepted but does not suppress, so the prompt is on again.
    EXPECT_EQ(SetVolumeSmartcardPromptSuppressed("0A1B", 2), 1);
    EXPECT_EQ(IsVolumeSmartcardPromptSuppressed("0A1B"), 0);
    EXPECT_EQ(SetVolumeSmartcardPromptSuppressed("", 1), 0);

    // -2 marks "store nothing" because -1 is itself the answer for no preference. Drives are
    // numbered from 0, so 0 is A, a valid choice distinct from none, and 25 is Z; 26 is refused
    // below.
    struct Case {
        const char* serial;
        int stored;  // -2: nothing stored
        int want;
    } const cases[] = {{"S1", -2, -1}, {"", -2, -1}, {"S2", 4, 4}, {"S3", 25, 25}, {"S4", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        if (c.stored != -2) {
            ASSERT_EQ(SetVolumeStickyDriveLetter(c.serial, c.stored), 1);
        }
        EXPECT_EQ(GetVolumeStickyDriveLetter(c.serial), c.want);
    }
    EXPECT_EQ(SetVolumeStickyDriveLetter("S5", 26), 0);
    // A stored number that names no drive (hand-edited) is no preference.
    ASSERT_EQ(user().write_u32(k_root + "\\VolumeStickyDrive", "S6", 99), 0);
    EXPECT_EQ(GetVolumeStickyDriveLetter("S6"), -1);
    // The digit is stored as text, not as a number, and is not converted.
    ASSERT_EQ(user().write_text(k_root + "\\VolumeStickyDrive", "S7", "4"), 0);
    EXPECT_EQ(GetVolumeStickyDriveLetter("S7"), -1);
}

TEST_F(Settings, DefaultMapDriveSkipsMountedDriveFolders) {
    const fs::path drives = dir_ / "Drives";
    // Drive folders are looked for under this root, so the test controls which letters appear
    // taken.
    ASSERT_EQ(user().write_text(k_root, "DrivesRoot", drives.string()), 0);
    EXPECT_EQ(GetDefaultMapDrive(), 3);  // A, B and C are never offered
    fs::create_directories(drives / "D");
    EXPECT_EQ(GetDefaultMapDrive(), 3);  // a folder alone is no drive
    // Mounting usually needs privileges that a plain test run lacks, so the rest is skipped rather
    // than failed.
    if (mount("none", (drives / "D").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    EXPECT_EQ(GetDefaultMapDrive(), 4);
    fs::create_directories(drives / "E");
    // If the second mount fails, only the step for E is left out.
    const bool second = mount("none", (drives / "E").c_str(), "tmpfs", 0, "size=64k") == 0;
    if (second) {
        EXPECT_EQ(GetDefaultMapDrive(), 5);
        umount((drives / "E").c_str());
    }
    // Both mounts must be gone before TearDown, because a mount point cannot be removed while in
    // use. Once D is unmounted its letter is offered again, though the folder remains.
    umount((drives / "D").c_str());
    EXPECT_EQ(GetDefaultMapDrive(), 3);
}

// The desktop folder comes from the user's folder settings of a temp XDG configuration.
TEST_F(Settings, DesktopShortcutStaysInTheDesktopFolder) {
    const std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    // The literal is split after \xa4 because the c that follows is a hex digit and would be read
    // as part of the escape.
    const fs::path home = dir_ / "home", desktop = home / "Arbeitsfl\xc3\xa4" "che";
    fs::create_directories(desktop);
    fs::create_directories(dir_ / "xdg");
    std::ofstream(dir_ / "xdg" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Arbeitsfl\xc3\xa4" "che\"\n";
    // HOME must match the $HOME used in user-dirs.dirs, and the folder with that file must be the
    // one XDG_CONFIG_HOME names.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);

    EXPECT_EQ(create_desktop_shortcut("Open my volume", "/opt/vellumark/vmkopen", "/home/ann",
                                      "/map=\"/home/ann/x y.vmkv\" /go"),
              1);
    const fs::path file = desktop / "Open my volume.desktop";
    std::ifstream in(file);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // The quotes move from the value to the whole argument: /map="..." is written as "/map=...",
    // since a desktop entry quotes an argument as a whole.
    EXPECT_NE(text.find("Exec=/opt/vellumark/vmkopen \"/map=/home/ann/x y.vmkv\" /go\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Path=/home/ann\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Comment=Open my volume\n"), std::string::npos) << text;
    const std::string validator = resolve_program_file("desktop-file-validate");
    ASSERT_FALSE(validator.empty()) << "desktop-file-validate is installed by setup-debian.sh";
    int code = -1;
    // The return value tells whether the validator could be run; its verdict on the file is the
    // exit code checked next.
    ASSERT_EQ(ProgramRunner::run_and_wait(validator, {file.string()}, {}, &code), 0);
    EXPECT_EQ(code, 0) << text;

    // Names that try to reach another folder land in the desktop folder all the same.
    const struct {
        const char* name;
        const char* file;
    } names[] = {{"../../x", ".._.._x.desktop"}, {"/etc/x", "_etc_x.desktop"}, {"..", "_.desktop"}, {"a.lnk", "a.lnk.desktop"}};
    for (const auto& n : names) {
        EXPECT_EQ(create_desktop_shortcut(n.name, "/opt/vellumark/vmkopen", nullptr, nullptr), 1) << n.name;
        EXPECT_TRUE(fs::exists(desktop / n.file)) << n.name;
    }
    // The walk covers the whole temporary tree, so a shortcut that landed in a sibling or parent
    // folder within it is counted.
    size_t outside = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        if (e.path().extension() == ".desktop" && e.path().parent_path() != desktop) ++outside;
    EXPECT_EQ(outside, 0u);

    // No target: nothing is written, and the caller hears of it.
    EXPECT_EQ(create_desktop_shortcut("x", "", nullptr, nullptr), 0);
    // A fresh account has no desktop folder yet: it is made where the folder settings name
    // it, as the desktop would make it.
    fs::remove_all(desktop);
    EXPECT_EQ(create_desktop_shortcut("x", "/opt/vellumark/vmkopen", nullptr, nullptr), 1);
    EXPECT_TRUE(fs::exists(desktop / "x.desktop"));

    setenv("HOME", old_home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
