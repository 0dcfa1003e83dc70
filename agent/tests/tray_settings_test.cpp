// The agent's settings record: what load finds for each combination of stored values,
// LastRun and volume files on disk, what it writes, and the minute between readings of
// the minimum password length.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "agent/tray_settings.h"
#include "engine/common/settings.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

using vmk_test::ScopedEnv;
using vmk_test::TempDir;

namespace {

const std::string k_last_run = std::string(k_settings_root) + "\\LastRun";

// Settings, home and program folder all lie in one temporary folder, so the real user's files are
// not touched. CONFIG.INI is expected beside the program path given to set_ini_section. dir_ must
// stay declared before the two environment members, whose initial values are built from its path.
class TraySettings : public ::testing::Test {
protected:
    TraySettings()
        : config_env_("VELLUMARK_CONFIG_HOME", (dir_.path() + "/config").c_str()),
          home_env_("HOME", (dir_.path() + "/home").c_str()) {
        std::filesystem::create_directories(dir_.path() + "/config");
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(dir_.path() + "/bin");
        set_ini_section(true, (dir_.path() + "/bin/vmkagent").c_str(), nullptr);
    }
    // The program path set in the constructor is held outside the fixture, so it is taken back
    // here before the folder goes away.
    ~TraySettings() override { set_ini_section(false, nullptr, nullptr); }

    std::string home() const { return dir_.path() + "/home"; }
    std::string ini() const { return dir_.path() + "/bin/CONFIG.INI"; }
    // The content does not matter to these tests, which turn only on whether the file exists.
    void touch(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        vmk_test::write_file(path, "v");
    }
    static SettingsStore user() { return SettingsStore(SettingsHive::user); }

    TempDir dir_;
    ScopedEnv config_env_, home_env_;
};

}  // namespace

TEST_F(TraySettings, NothingStoredAndNothingFoundGivesTheDefaultsAndWritesNothing) {
    S_TRAY_SETTINGS s;
    s.load();
    EXPECT_EQ(s.map_primary_filepath, "");
    EXPECT_EQ(s.map_primary_drive, 0u);
    EXPECT_EQ(s.map_dlg_sound, 1u);
    EXPECT_EQ(s.map_dlg_explore, 1u);
    EXPECT_EQ(s.map_dlg_removable, 0u);
    EXPECT_EQ(s.map_primary_on_startup, 0u);
    EXPECT_EQ(s.unmap_force, 0u);
    EXPECT_EQ(s.external_security_device, "AUTODETECT");
    // Reading must not create the settings file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(user().file()));
}

// Stored value x LastRun x files on disk -> the record's volume and drive, and what load
// writes back as MapPrimaryFilepath.
TEST_F(TraySettings, PrimaryVolumeComesFromTheFirstSourceThatNamesAnExistingFile) {
    // An empty string and nullopt differ for stored: empty means the key exists with no path, and
    // load may write a found volume into it; nullopt means there is no key, and load must not make
    // one.
    struct CASE {
        const char* what;
        std::optional<std::string> stored;     // MapPrimaryFilepath (relative to home); nullopt: no key
        uint32_t stored_drive;
        std::optional<std::string> last_file;  // LastRun VolumeFile
        std::string last_drive;                // LastRun MapDrive ("" none)
        std::vector<std::string> files;        // present under home
        std::string ini_folder;                // CONFIG.INI [Global] VolumeDirectory ("" none)
        std::string want_file;                 // "" none
        uint32_t want_drive;
        std::optional<std::string> written;    // MapPrimaryFilepath afterwards
    };
    // Drives count from A as 1, so X: is 24, M: 13 and Q: 17, but A: and C: are raised to 4, which
    // is D, and "+" gives 0. The stored path is tried first, then LastRun, then a search. Only a
    // search result is written back: with LastRun's file taken, "gone.vmkv" stays stored. The
    // search takes the configured folder, then Vellumark under home, then home itself, yet the
    // default name in home still beats Vellumark/z.vmkv. LastRun's drive is kept even when its
    // file is gone.
    const CASE cases[] = {
        {"stored file exists", "p/mine.vmkv", 7, "last.vmkv", "X:", {"p/mine.vmkv", "last.vmkv"}, "", "p/mine.vmkv", 7,
         "p/mine.vmkv"},
        {"stored file missing, LastRun X:", "gone.vmkv", 7, "last.vmkv", "X:", {"last.vmkv"}, "", "last.vmkv", 24,
         "gone.vmkv"},
        {"LastRun C: gives D", std::nullopt, 0, "last.vmkv", "C:", {"last.vmkv"}, "", "last.vmkv", 4, std::nullopt},
        {"LastRun A: gives D", std::nullopt, 0, "last.vmkv", "A:", {"last.vmkv"}, "", "last.vmkv", 4, std::nullopt},
        {"LastRun + gives any", std::nullopt, 0, "last.vmkv", "+", {"last.vmkv"}, "", "last.vmkv", 0, std::nullopt},
        {"LastRun file gone, search finds the default name", "", 0, "gone.vmkv", "m:",
         {"Vellumark/a.vmkv", "Vellumark/Vellumark.vmkv"}, "", "Vellumark/Vellumark.vmkv", 13,
         "Vellumark/Vellumark.vmkv"},
        {"configured folder first, slash added", "", 0, std::nullopt, "",
         {"vols/b.vmkv", "vols/a.vmkv", "Vellumark/Vellumark.vmkv"}, "vols", "vols/a.vmkv", 0, "vols/a.vmkv"},
        {"configured folder in each person's home", "", 0, std::nullopt, "", {"vols/a.vmkv", "Vellumark/Vellumark.vmkv"},
         "~/vols", "vols/a.vmkv", 0, "vols/a.vmkv"},
        {"configured folder empty", "", 0, std::nullopt, "", {"Vellumark.vmkv", "Vellumark/z.vmkv"}, "vols",
         "Vellumark.vmkv", 0, "Vellumark.vmkv"},
        {"own folder in name order", "", 0, std::nullopt, "", {"Vellumark/c.vmkv", "Vellumark/b.vmkv", "a.vmkv"}, "",
         "Vellumark/b.vmkv", 0, "Vellumark/b.vmkv"},
        {"home folder last; other extensions ignored", "", 0, std::nullopt, "", {"z.vmkv", "y.qvol", "Vellumark/x.txt"},
         "", "z.vmkv", 0, "z.vmkv"},
        {"found, but no key to write into", std::nullopt, 0, std::nullopt, "", {"z.vmkv"}, "", "z.vmkv", 0,
         std::nullopt},
        {"nothing anywhere keeps LastRun's missing file", "", 0, "gone.vmkv", "Q:", {}, "", "gone.vmkv", 17, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from nothing. CONFIG.INI lies in the program folder, outside the two
        // trees removed here, so it needs its own removal or a row would inherit the folder of the
        // one before.
        std::filesystem::remove_all(home());
        std::filesystem::remove_all(dir_.path() + "/config");
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(dir_.path() + "/config");
        std::filesystem::remove(ini());
        const std::string h = home() + "/";
        for (const std::string& f : c.files) touch(h + f);
        if (c.stored) {
            // An empty path is stored as it is; with the home prefix it would name the home folder
            // instead.
            ASSERT_EQ(user().write_text(TRAY_SETTINGS_KEY, "MapPrimaryFilepath", c.stored->empty() ? "" : h + *c.stored), 0);
            ASSERT_EQ(user().write_u32(TRAY_SETTINGS_KEY, "MapPrimaryDrive", c.stored_drive), 0);
        }
        if (c.last_file) {
            ASSERT_EQ(user().write_text(k_last_run, "VolumeFile", h + *c.last_file), 0);
        }
        if (!c.last_drive.empty()) {
            ASSERT_EQ(user().write_text(k_last_run, "MapDrive", c.last_drive), 0);
        }
        // A folder starting with "~" is written unexpanded, so that load has to resolve it. Others
        // become absolute, with no slash at the end.
        if (!c.ini_folder.empty())
            vmk_test::write_file(ini(), "[Global]\nVolumeDirectory=" + (c.ini_folder[0] == '~' ? "" : h) + c.ini_folder + "\n");

        S_TRAY_SETTINGS s;
        s.load();
        EXPECT_EQ(s.map_primary_filepath, c.want_file.empty() ? "" : h + c.want_file);
        EXPECT_EQ(s.map_primary_drive, c.want_drive);
        std::string written;
        const int r = user().read_text(TRAY_SETTINGS_KEY, "MapPrimaryFilepath", &written);
        if (!c.written) {
            // A failed read is the proof that load did not create the value.
            EXPECT_NE(r, 0);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(written, c.written->empty() ? "" : h + *c.written);
        }
    }
}

TEST_F(TraySettings, SaveWritesEveryValueAndLoadReadsThemBack) {
    // The file has to exist, or load would pass over the saved path and look for another volume.
    touch(home() + "/v.vmkv");
    ASSERT_EQ(user().create_key(k_settings_root), 0);
    S_TRAY_SETTINGS s;
    s.map_primary_filepath = home() + "/v.vmkv";
    // The flags and the device all differ from the defaults that load gives with nothing stored,
    // so a value that save or load left out would show.
    s.map_primary_drive = 26;
    s.map_dlg_sound = 0;
    s.map_dlg_explore = 0;
    s.map_dlg_removable = 1;
    s.map_primary_on_startup = 1;
    s.unmap_force = 1;
    s.external_security_device = "DISABLED";
    s.save();
    uint32_t n = 9;
    // The name is asked for in capitals on purpose: value names are found whatever their case.
    // Starting n at 9 keeps an untouched variable from passing for the saved 1.
    ASSERT_EQ(user().read_u32(TRAY_SETTINGS_KEY, "MAPPRIMARYONSTARTUP", &n), 0);
    EXPECT_EQ(n, 1u);
    // The utilities read the same values as their keyword defaults.
    int flag = -1;
    std::optional<std::string> text;
    // FORCE finds the 1 saved from unmap_force, and flag starts at -1 so that only a real read can
    // make it 1.
    EXPECT_EQ(get_setting("", "FORCE", 5, &text, &flag), 1);
    EXPECT_EQ(flag, 1);

    S_TRAY_SETTINGS back;
    back.load();
    EXPECT_EQ(back.map_primary_filepath, s.map_primary_filepath);
    EXPECT_EQ(back.map_primary_drive, 26u);
    EXPECT_EQ(back.map_dlg_sound, 0u);
    EXPECT_EQ(back.map_dlg_explore, 0u);
    EXPECT_EQ(back.map_dlg_removable, 1u);
    EXPECT_EQ(back.map_primary_on_startup, 1u);
    EXPECT_EQ(back.unmap_force, 1u);
    EXPECT_EQ(back.external_security_device, "DISABLED");
}

// The clock is replaced by a variable in milliseconds, so no real time has to pass. The first call
// at 1000 reads and keeps 6. At 60999, 59999 ms later, the new file is still not seen; at 61000
// the full minute is over and 9 is read. The next minute counts from that reading: 91000 still
// gives 9 and 121000 gives 4.
TEST_F(TraySettings, MinimumPasswordLengthIsReadAgainOnlyAfterAMinute) {
    uint64_t now = 1000;
    S_TRAY_SETTINGS s;
    s.clock = [&] { return now; };
    EXPECT_EQ(s.password_min_length(), 6);  // no CONFIG.INI
    vmk_test::write_file(ini(), "[smartcard]\npasswordminlength=9\n");
    now += 59999;
    EXPECT_EQ(s.password_min_length(), 6);
    now += 1;
    EXPECT_EQ(s.password_min_length(), 9);
    // The two files spell the section and the key in different case, and both must be understood.
    vmk_test::write_file(ini(), "[Smartcard]\nPasswordMinLength=4\n");
    now += 30000;
    EXPECT_EQ(s.password_min_length(), 9);
    now += 30000;
    EXPECT_EQ(s.password_min_length(), 4);

    S_TRAY_SETTINGS fresh;  // the first call always reads
    // The kept value belongs to the record, not to the program: this one has read nothing yet, so
    // it goes to the file at once.
    fresh.clock = [&] { return now; };
    EXPECT_EQ(fresh.password_min_length(), 4);
}
