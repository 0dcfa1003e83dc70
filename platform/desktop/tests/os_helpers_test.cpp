#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/desktop/browser.h"
#include "platform/processes/debug_out.h"
#include "platform/files/os_files.h"
#include "platform/settings/platform_profile.h"
#include "platform/processes/process_heap.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"
#include "platform/desktop/shortcuts.h"
#include "platform/tests/fat_drive_server.h"
#include "platform/tests/outside_tool.h"
#include "platform/tests/test_util.h"

using vmk_test::FatDriveServer;
using vmk_test::ScopedEnv;
using vmk_test::TempDir;

// The NT profile reports version 10, so questions about one exact older system get no and the "or
// later" ones get yes. 9x answers no to all of them.
TEST(PlatformProfile, AnswersOfEachProfile) {
    struct CASE {
        const char* profile;
        int nt, w2k, w2k_or_later, xp_or_2003, xp_or_later, vista_or_later;
    } cases[] = {
        {"NT", 1, 0, 1, 0, 1, 1},
        {"9x", 0, 0, 0, 0, 0, 0},
        {"bogus", 1, 0, 1, 0, 1, 1},  // an unknown setting keeps NT
    };
    for (const CASE& c : cases) {
        select_platform_profile(c.profile);
        EXPECT_EQ(is_nt(), c.nt) << c.profile;
        EXPECT_EQ(is_windows_2000(), c.w2k) << c.profile;
        EXPECT_EQ(is_windows_2000_or_later(), c.w2k_or_later) << c.profile;
        EXPECT_EQ(is_windows_xp_or_2003(), c.xp_or_2003) << c.profile;
        EXPECT_EQ(is_xp_or_later(), c.xp_or_later) << c.profile;
        EXPECT_EQ(is_vista_or_later(), c.vista_or_later) << c.profile;
    }
    TempDir config;
    ScopedEnv hive("VELLUMARK_CONFIG_HOME", config.path().c_str());
    // Null drops the choice left by the last row, so the next question reads the setting. The
    // configuration folder is empty, which gives NT.
    select_platform_profile(nullptr);
    EXPECT_STREQ(platform_profile().name, "NT");
    EXPECT_EQ(platform_profile().major, 10u);
    EXPECT_EQ(is_wow64_process(), 0);
    EXPECT_EQ(is_admin(), geteuid() == 0);
}

// The setting is matched without regard to case ("9X" gives 9x), and a value that names no profile
// ("Vista") gives NT.
TEST(PlatformProfile, ChosenByThePlatformSettingWhenFirstAsked) {
    TempDir config;
    ScopedEnv hive("VELLUMARK_CONFIG_HOME", config.path().c_str());
    SettingsStore user(SettingsHive::user);
    const struct {
        const char* setting;  // null: no value
        const char* profile;
        uint32_t major;
    } cases[] = {{nullptr, "NT", 10}, {"9x", "9x", 4}, {"NT", "NT", 10}, {"9X", "9x", 4}, {"Vista", "NT", 10}};
    for (const auto& c : cases) {
        if (c.setting) ASSERT_EQ(user.write_text(k_settings_root, k_platform_setting, c.setting), 0);
        else user.delete_value(k_settings_root, k_platform_setting);
        // Makes the next question read the setting again; without it the answer of the first row
        // would stand for the rest.
        select_platform_profile(nullptr);
        EXPECT_STREQ(platform_profile().name, c.profile) << (c.setting ? c.setting : "(none)");
        EXPECT_EQ(platform_profile().major, c.major);
        EXPECT_EQ(is_nt(), std::string(c.profile) == "NT");
    }
    // Read once: a later change of the setting does not switch a running program.
    ASSERT_EQ(user.write_text(k_settings_root, k_platform_setting, "NT"), 0);
    // The last row was read as NT and that answer is kept, so neither this write nor the 9x below
    // shows.
    EXPECT_STREQ(platform_profile().name, "NT");
    ASSERT_EQ(user.write_text(k_settings_root, k_platform_setting, "9x"), 0);
    EXPECT_STREQ(platform_profile().name, "NT");
    // A program's own choice stands over the setting.
    select_platform_profile(nullptr);
    // The stored setting is 9x at this point, so an NT answer can come only from the program's
    // choice.
    select_platform_profile("NT");
    EXPECT_TRUE(is_nt());
    // Leaves nothing chosen, so the NT picked here does not carry over into later cases.
    select_platform_profile(nullptr);
}

// Slashes, backslashes and control characters become underscores, which leaves the dots in
// "../../.bashrc" without effect. A name that is empty or consists of "." or ".." alone is
// replaced whole, as it would name a folder. Other UTF-8 text passes unchanged.
TEST(Shortcuts, NamesCannotLeaveTheFolder) {
    const struct {
        std::string name, safe;
    } cases[] = {
        {"Vellumark", "Vellumark"},
        {"Open Vellumark volume", "Open Vellumark volume"},
        {"../../.bashrc", ".._.._.bashrc"},
        {"/etc/passwd", "_etc_passwd"},
        {"a\\b", "a_b"},
        {"..", "_"},
        {".", "_"},
        {"", "_"},
        {"tab\there\nline", "tab_here_line"},
        {"\xc3\xa4rger", "\xc3\xa4rger"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortcut_file_name(c.name), c.safe) << c.name;
        // The folder's own trailing slash is not doubled.
        EXPECT_EQ(shortcut_path("/home/ann/Desktop/", c.name), "/home/ann/Desktop/" + c.safe + ".desktop");
    }
    // Long names are cut at a character boundary so the file name fits in 255 bytes.
    std::string long_name = "x";
    for (int i = 0; i < 200; ++i) long_name += "\xc3\xa4";
    // The name is 1 + 200 * 2 = 401 bytes. With the 8 bytes of ".desktop" at most 247 may stay,
    // which is the "x" and 123 whole characters. The single "x" makes each whole cut odd in
    // length, so an even length would mean a split character.
    const std::string cut = shortcut_file_name(long_name);
    EXPECT_LE(cut.size() + 8, 255u);
    EXPECT_EQ(cut.size() % 2, 1u);  // never half a character
}

// Two rules of the Exec key meet here. A percent sign begins a field code and is doubled, with or
// without quotes. Blanks and shell characters call for double quotes, and inside them the quote,
// backtick, dollar sign and backslash each get a backslash; a semicolon needs the quotes only.
TEST(Shortcuts, ExecArgumentsQuoted) {
    const struct {
        std::string arg, quoted;
    } cases[] = {
        {"/go", "/go"},
        {"/map=/home/ann/x y.vmkv", "\"/map=/home/ann/x y.vmkv\""},
        {"", "\"\""},
        {"100%", "100%%"},
        {"$HOME", "\"\\$HOME\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"`id`", "\"\\`id\\`\""},
        {"x;rm", "\"x;rm\""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.quoted) << c.arg;
}

TEST(Shortcuts, CreateShortcutWritesAValidEntryInsideTheFolder) {
    TempDir dir;
    const std::string link = dir / "../../evil name.lnk";
    // Only the last part is the name; a name with a slash in it stays inside.
    ASSERT_EQ(create_shortcut("/opt/vellumark/vmkopen", (dir.path() + "/Open: my volume.lnk").c_str(),
                              "Open my volume", "/map=\"/home/ann/x y.vmkv\" /go", "/home/ann"),
              0);
    const std::string file = dir / "Open: my volume.desktop";
    const std::string text = vmk_test::read_file(file);
    // The argument line is split into words first and each word is quoted again as a whole, so the
    // quotes move from around the path to around the entire /map argument.
    EXPECT_NE(text.find("Exec=/opt/vellumark/vmkopen \"/map=/home/ann/x y.vmkv\" /go\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Name=Open: my volume\n"), std::string::npos);
    EXPECT_NE(text.find("Comment=Open my volume\n"), std::string::npos);
    EXPECT_NE(text.find("Path=/home/ann\n"), std::string::npos);
    // The format's own checker has the last word, since the text searches above cover single lines
    // only.
    const std::string validator = resolve_program_file("desktop-file-validate");
    ASSERT_FALSE(validator.empty()) << "desktop-file-validate is installed by setup-debian.sh";
    int code = -1;
    ASSERT_EQ(ProgramRunner::run_and_wait(validator, {file}, {}, &code), 0);
    EXPECT_EQ(code, 0);

    // Arguments with backslashes and a newline in the description survive the string escapes.
    ASSERT_EQ(create_shortcut("/opt/v/vmkopen", (dir.path() + "/b.lnk").c_str(), "two\nlines",
                              "C:\\dir", nullptr),
              0);
    const std::string b = vmk_test::read_file(dir / "b.desktop");
    // The backslash is escaped twice: quoting the argument turns C:\dir into C:\\dir, and the
    // entry's string escapes double both again. The file holds four, written as eight in this
    // literal.
    EXPECT_NE(b.find("Exec=/opt/v/vmkopen \"C:\\\\\\\\dir\"\n"), std::string::npos) << b;
    EXPECT_NE(b.find("Name=b\n"), std::string::npos);
    EXPECT_NE(b.find("Comment=two\\nlines\n"), std::string::npos);
    // A null working folder leaves the key out instead of writing an empty one.
    EXPECT_EQ(b.find("Path="), std::string::npos);
    ASSERT_EQ(ProgramRunner::run_and_wait(validator, {dir / "b.desktop"}, {}, &code), 0);
    EXPECT_EQ(code, 0);

    EXPECT_EQ(create_shortcut(nullptr, link.c_str(), "", "", ""), EINVAL);
    // A missing folder is an error; it is not made on the way.
    EXPECT_NE(create_shortcut("/x", (dir.path() + "/missing/x.lnk").c_str(), "", "", ""), 0);
}

TEST(Shortcuts, WhatAnEntryStartsIsReadBack) {
    TempDir dir;
    // The entries this system writes, read back to the program they start.
    ASSERT_EQ(create_shortcut("/opt/a b/vmkagent", (dir.path() + "/agent.lnk").c_str(), "", "/winstart", nullptr), 0);
    // The dollar sign and the backslash pass through both layers of escapes, so reading the path
    // back needs both undone in the right order.
    ASSERT_EQ(create_hidden_shortcut("/opt/v/vmk$\\x", (dir.path() + "/hidden.lnk").c_str(), "", ""), 0);
    struct CASE {
        const char* file;
        const char* text;  // null: the file written above
        const char* program;
        bool hidden;
        bool read;
    } cases[] = {
        {"agent.desktop", nullptr, "/opt/a b/vmkagent", false, true},
        {"hidden.desktop", nullptr, "/opt/v/vmk$\\x", true, true},
        {"bus.service", "[D-BUS Service]\nName=org.x\nExec=\"/opt/v/vmkcardsrv\"\n", "/opt/v/vmkcardsrv", false, true},
        {"plain.desktop", "[Desktop Entry]\nExec=/usr/bin/editor --new %f\nHidden=false\n", "/usr/bin/editor", false, true},
        {"second.desktop", "[Desktop Entry]\nName=x\n[Desktop Action y]\nExec=/bin/y\n", "", false, true},
        {"none.desktop", "Exec=/bin/y\n", "", false, false},
    };
    // Rows without text use the files made above, the others are written first. An Exec line
    // counts only in the entry's main group: under "Desktop Action" it gives a readable entry with
    // no program, and with no group at all the file is not read as an entry. Arguments such as
    // "--new %f" are not part of the program.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.text) vmk_test::write_file(dir / c.file, c.text);
        // Made anew for each row, so a program found in one cannot pass for the answer of the
        // next.
        DESKTOP_ENTRY_FACTS facts;
        EXPECT_EQ(read_desktop_entry(dir / c.file, &facts), c.read);
        EXPECT_EQ(facts.program, c.program);
        EXPECT_EQ(facts.hidden, c.hidden);
    }
    DESKTOP_ENTRY_FACTS facts;
    EXPECT_FALSE(read_desktop_entry(dir / "missing.desktop", &facts));
}

// Without a user-dirs.dirs file the answer is Desktop in the home folder; with one, its
// XDG_DESKTOP_DIR line counts and $HOME is filled in. The folder need not exist for either answer.
TEST(Shortcuts, DesktopFolder) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    char out[300];
    get_desktop_folder(out, sizeof out);
    EXPECT_EQ(std::string(out), dir / "Desktop");
    std::filesystem::create_directories(dir / "config");
    vmk_test::write_file(dir / "config/user-dirs.dirs",
                         "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    get_desktop_folder(out, sizeof out);
    EXPECT_EQ(std::string(out), dir / "Schreibtisch");
    char small[8];
    get_desktop_folder(small, sizeof small);
    // Eight bytes hold seven characters and the terminating zero; a longer path is cut, not
    // refused.
    EXPECT_EQ(std::string(small), (dir / "Schreibtisch").substr(0, 7));
}

// A fresh account has no desktop folder: it is made where the folder settings name it,
// inside the home folder only.
TEST(Shortcuts, MissingDesktopFolderIsMadeInsideTheHomeOnly) {
    TempDir dir;
    const std::string home = dir / "home", config = dir / "config";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(config);
    const struct {
        const char* names;  // XDG_DESKTOP_DIR; nullptr: no folder settings
        std::string folder;
        int result;
    } cases[] = {
        {nullptr, home + "/Desktop", 0},
        {"$HOME/Schreibtisch/Arbeit", home + "/Schreibtisch/Arbeit", 0},
        {"$HOME/../outside", home + "/../outside", EACCES},
        {"/elsewhere-vellumark-test", "/elsewhere-vellumark-test", EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        std::filesystem::remove(config + "/user-dirs.dirs");
        if (c.names) vmk_test::write_file(config + "/user-dirs.dirs", std::string("XDG_DESKTOP_DIR=\"") + c.names + "\"\n");
        std::string folder;
        // The folder is reported even when it is refused. "$HOME/../outside" begins with the home
        // folder's path yet leads out of it, so comparing beginnings alone would let it through.
        EXPECT_EQ(make_desktop_folder(config, home, &folder), c.result);
        EXPECT_EQ(folder, c.folder);
        // A refusal must also leave nothing behind on the disk.
        EXPECT_EQ(std::filesystem::is_directory(c.folder), c.result == 0);
    }
    // A file where the folder should be is no folder.
    std::filesystem::remove(config + "/user-dirs.dirs");
    // The first row made this folder, and it has to go before a plain file can take its name.
    std::filesystem::remove(home + "/Desktop");
    vmk_test::write_file(home + "/Desktop", "x");
    std::string folder;
    EXPECT_EQ(make_desktop_folder(config, home, &folder), ENOTDIR);
}

namespace {

// Stands in for xdg-open: no browser can run here. It records its arguments.
class FakeOpener : public ::testing::Test {
protected:
    // The script writes the number of its arguments and then each on a line of its own. It writes
    // to got.tmp and renames that to got, so a reader never finds half a record. The usual folders
    // stay on the PATH after its own because the script needs mv.
    void SetUp() override {
        const std::string opener = bin_ / "xdg-open";
        vmk_test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + (bin_ / "got.tmp") +
                                         "\"\nmv \"" + (bin_ / "got.tmp") + "\" \"" + (bin_ / "got") + "\"\n");
        chmod(opener.c_str(), 0755);
        path_ = std::make_unique<ScopedEnv>("PATH", (bin_.path() + ":/usr/bin:/bin").c_str());
    }
    // The opener may still be running when the launch returns, so its record is waited for.
    // Removing the record afterwards makes the next call wait for a new one instead of reading the
    // old.
    std::string got() {
        const std::string file = bin_ / "got";
        if (!vmk_test::eventually([&] { return std::filesystem::exists(file); })) return "(nothing)";
        const std::string text = vmk_test::read_file(file);
        std::filesystem::remove(file);
        return text;
    }
    TempDir bin_;
    // Declared after bin_ and so destroyed before it: the PATH stops naming the folder while the
    // folder is still there.
    std::unique_ptr<ScopedEnv> path_;
};

}  // namespace

TEST_F(FakeOpener, BrowserGetsTheAddressAsOneArgument) {
    char command[256];
    get_browser_command(command, sizeof command);
    EXPECT_EQ(std::string(command), bin_ / "xdg-open");
    // The blank, quotes and semicolons would split the address or start a command if a shell saw
    // it. A recorded count of 1 with the text unchanged shows that it arrived as a single
    // argument.
    const std::string url = "https://admin.example/API/V100/reset?id=1&x=a b';touch /tmp/pwned;'";
    ASSERT_EQ(launch_browser(nullptr, url.c_str()), 0);
    EXPECT_EQ(got(), "1\n" + url + "\n");
    // An address that begins with a dash would be taken by the opener as an option.
    EXPECT_EQ(launch_browser(nullptr, "--help"), EINVAL);
    EXPECT_EQ(launch_browser(nullptr, ""), EINVAL);
}

TEST_F(FakeOpener, HelpPagesOpenInTheBrowser) {
    TempDir install;
    std::filesystem::create_directories(install / "help/vellumark");
    vmk_test::write_file(install / "help/vellumark/index.html", "<html></html>");
    vmk_test::write_file(install / "help/vellumark/1042.html", "<html></html>");
    // The .CHM file itself is never made: the pages come from the help folder beside it, under the
    // file's name in lower case and without its ending.
    const std::string chm = install / "VELLUMARK.CHM";
    EXPECT_EQ(ShowHelp(nullptr, chm.c_str(), 1, 1042), 1);
    EXPECT_EQ(got(), "1\n" + file_url(install / "help/vellumark/1042.html") + "\n");
    EXPECT_EQ(ShowHelp(nullptr, chm.c_str(), 1, 77), 1);  // no page for it: the contents
    EXPECT_EQ(got(), "1\n" + file_url(install / "help/vellumark/index.html") + "\n");
    EXPECT_EQ(ShowHelp(nullptr, chm.c_str(), 3, 0), 1);
    EXPECT_EQ(got(), "1\n" + file_url(install / "help/vellumark/index.html") + "\n");
    EXPECT_EQ(ShowHelp(nullptr, chm.c_str(), 2, 0), 1);
    // Slashes stay, while the blank, the percent sign and each UTF-8 byte of the umlaut are
    // written as escapes.
    EXPECT_EQ(file_url("/a b/ü%.html"), "file:///a%20b/%C3%BC%25.html");
}

TEST(OsFiles, ExistsFreeSpaceAndFullPaths) {
    TempDir dir;
    vmk_test::write_file(dir / "a.vmkv", "x");
    std::filesystem::create_directories(dir / "sub");
    const struct {
        std::string path;
        bool exists;
    } cases[] = {{dir / "a.vmkv", true},  {dir / "sub", true},    {dir / "*.vmkv", true}, {dir / "?.vmkv", true},
                 {dir / "*.brand", false}, {dir / "b.vmkv", false}, {dir / "nodir/*", false}};
    // A wildcard in the last part asks whether some entry matches; in a folder that does not exist
    // nothing does.
    for (const auto& c : cases) EXPECT_EQ(os_file_exists(c.path.c_str()), c.exists) << c.path;
    EXPECT_FALSE(os_file_exists(nullptr));

    // Other processes write to the same file system meanwhile: the answer must lie within
    // what the file system showed just before and just after, give or take.
    const auto free_kb = [&] {
        struct statvfs st;
        EXPECT_EQ(statvfs(dir.path().c_str(), &st), 0);
        // Widened before multiplying, so the byte count cannot overflow a narrower type. 1000 free
        // blocks of 4096 bytes give 4000 KB.
        return (uint64_t(st.f_bavail) * st.f_frsize) >> 10;
    };
    const uint64_t before = free_kb();
    // None of the folders below the temporary one exist, so the answer has to come from the
    // nearest one that does.
    const uint64_t got = os_get_free_space_kb((dir / "not/yet/there.vmkv").c_str());
    const uint64_t after = free_kb();
    EXPECT_GT(got, 0u);
    // Free space may have gone up or down between the two readings, hence min and max, with 1024
    // KB to spare on either side. The margin is added to got because subtracting it from an
    // unsigned minimum below 1024 would wrap around.
    EXPECT_GE(got + 1024, std::min(before, after));
    EXPECT_LE(got, std::max(before, after) + 1024);
    EXPECT_GT(os_get_free_space_kb(nullptr), 0u);
    EXPECT_TRUE(has_room_for_file(4096, (dir / "new.vmkv").c_str()));
    EXPECT_FALSE(has_room_for_file(uint64_t(1) << 62, (dir / "new.vmkv").c_str()));

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const struct {
        std::string in, out;
    } paths[] = {{"/x//y/../z/.", "/x/z"}, {"a/../b/./c", std::string(cwd) + "/b/c"}, {"/..", "/"}};
    // Doubled slashes and dot parts are folded, a relative path starts from the current folder,
    // and ".." at the root stays at the root.
    for (const auto& p : paths) {
        // Both texts are on the process heap: the sanitizer build catches a mismatched free.
        char* text = heap_text(p.in);
        os_make_fully_pathed(&text);
        EXPECT_STREQ(text, p.out.c_str()) << p.in;
        heap_free(text);
    }
}

TEST(OsFiles, RenameNeverReplaces) {
    TempDir dir;
    vmk_test::write_file(dir / "a", "A");
    vmk_test::write_file(dir / "b", "B");
    // Both contents are read back below, since an error code alone would not show that the target
    // was left as it was.
    EXPECT_EQ(rename_file(nullptr, (dir / "a").c_str(), (dir / "b").c_str()), EEXIST);
    EXPECT_EQ(vmk_test::read_file(dir / "a"), "A");
    EXPECT_EQ(vmk_test::read_file(dir / "b"), "B");
    EXPECT_EQ(rename_file(nullptr, (dir / "a").c_str(), (dir / "c").c_str()), 0);
    EXPECT_EQ(vmk_test::read_file(dir / "c"), "A");
    // File names on Linux file systems commonly end at 255 bytes; this one has 260.
    EXPECT_EQ(rename_file(nullptr, (dir / "c").c_str(), (dir / std::string(260, 'n')).c_str()), ENAMETOOLONG);
    EXPECT_EQ(rename_file(nullptr, (dir / "missing").c_str(), (dir / "d").c_str()), ENOENT);
}

TEST(OsFiles, HostFileSystemKinds) {
    std::string name;
    ASSERT_TRUE(host_file_system_name("/proc/self", &name));
    EXPECT_EQ(name, "PROC");
    EXPECT_FALSE(host_file_system_name("/no/such/path", &name));

    TempDir drives;
    set_drives_root(drives.path());
    // The letter's case does not matter. C is the root of the file system wherever the drives root
    // points, and a character that is no letter has no folder.
    EXPECT_EQ(drive_folder('e'), drives / "E");
    EXPECT_EQ(drive_folder('C'), "/");
    EXPECT_EQ(drive_folder('1'), "");
    select_platform_profile("NT");
    EXPECT_TRUE(os_is_host_slow_write('E'));  // cannot be told: slow
    std::filesystem::create_directories(drives / "E");
    std::string kind;
    ASSERT_TRUE(host_file_system_name(drives / "E", &kind));
    // The kind of file system under the temporary folder depends on the machine, so the expected
    // answer is worked out from it.
    EXPECT_EQ(os_is_host_slow_write('E'), kind == "FAT32");
    select_platform_profile("9x");
    // Q has no folder either, but under 9x that gives no, where the NT profile above took an
    // unknown host for slow.
    EXPECT_FALSE(os_is_host_slow_write('Q'));
    select_platform_profile("NT");
    EXPECT_FALSE(os_is_dblspace_host('E'));
    set_drives_root("");
}

// A real FAT file system (the kernel's when it can, else our own FAT server) at a drive
// folder whose path holds a blank.
TEST(OsFiles, FatHostIsSlowWrite) {
    TempDir dir;
    const std::string image = dir / "fat.img", drives = dir / "drive root";
    const std::string drive = drives + "/F";
    std::filesystem::create_directories(drive);
    int code = -1;
    // With -C the tool makes the image file itself; the size counts blocks of 1024 bytes, so this
    // is a 4 MB disk.
    ASSERT_EQ(ProgramRunner::run_and_wait(vmk_test::outside_tool("mkfs.fat"), {"-C", image, "4096"}, {}, &code), 0);
    ASSERT_EQ(code, 0);
    // Being root is not enough, as a container may refuse loop mounts. The exit code is looked at
    // last, after the call that fills it in.
    const bool kernel =
        geteuid() == 0 &&
        ProgramRunner::run_and_wait(resolve_program_file("mount"), {"-o", "loop", image, drive}, {}, &code) == 0 &&
        code == 0;
    FatDriveServer server(VMKFATDRIVE_PATH);
    if (!kernel) {
        ASSERT_TRUE(server.start(image, drive)) << "vmkfatdrive did not mount " << drive;
    }
    std::string kind;
    // The answers are only collected while the image is mounted and are judged after the unmount.
    // Nothing in between can leave the case early with the mount still in place.
    const bool told = host_file_system_name(drive, &kind);
    set_drives_root(drives);
    select_platform_profile("NT");
    const int slow = os_is_host_slow_write('F');
    // A new file's host, asked by its path (neither it nor its folder made yet).
    const int slow_path = os_is_host_slow_write_path((drive + "/not yet/new.vmkv").c_str());
    const int ordinary_path = os_is_host_slow_write_path((dir / "new.vmkv").c_str());
    const uint64_t free_kb = os_get_free_space_kb((drive + "/new.vmkv").c_str());
    // The root applies to the whole process and points into a folder that goes away with this
    // case.
    set_drives_root("");
    if (kernel) {
        ASSERT_EQ(ProgramRunner::run_and_wait(resolve_program_file("umount"), {drive}, {}, &code), 0);
        EXPECT_EQ(code, 0);
    } else {
        EXPECT_EQ(server.stop(), 0);
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(kind, "FAT32");
    EXPECT_TRUE(slow);
    EXPECT_TRUE(slow_path);
    EXPECT_FALSE(ordinary_path);
    // The FAT structures take a part of the 4096 KB, so the free space lies below that but not
    // far.
    EXPECT_GT(free_kb, 3000u);
    EXPECT_LT(free_kb, 4096u);  // the image's own free space, not the folder it sits in
}

TEST(DebugOut, CutTo499CharactersOnStandardError) {
    TempDir dir;
    ScopedEnv debug("VELLUMARK_DEBUG", "1");
    // Keeps the real standard error under another number, so it can be put back after descriptor 2
    // has been pointed at the file.
    const int saved = dup(2);
    const int file = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    debug_out("%s", std::string(600, 'x').c_str());
    debug_out("value %d", 42);
    // Put back before anything is checked, so later messages reach the real standard error again.
    dup2(saved, 2);
    close(saved);
    close(file);
    // Neither call passes a newline: debug_out ends each message with one, and adds it after the
    // 499 characters that are kept.
    EXPECT_EQ(vmk_test::read_file(dir / "err"), std::string(499, 'x') + "\nvalue 42\n");
}
