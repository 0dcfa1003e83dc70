/*
 * Builds a make-believe machine in a temporary folder for the uninstaller's tests. The constructor
 * lays out the folders and points the environment at them, and install() then fills them as an
 * installation would, with programs, settings, registrations, entries and the record of them.
 * Among these it puts things that belong to other programs, so a test can tell whether a removal
 * takes too much. The constructor changes the environment of the whole test process, and programs
 * started later inherit it. The free functions mostly pass on to the fixture of the vmkopen tests.
 */
#include "deployment/remove/tests/remove_fixture.h"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include "deployment/install_record.h"
#include "deployment/installed_entries.h"
#include "platform/desktop/shell_folders.h"
#include "platform/desktop/shortcuts.h"
#include "utilities/vmkopen/tests/open_fixture.h"

namespace vmk_remove_test {

// Built programs are looked for in VMK_BIN, or in the current folder when it is not set: "vmkopen"
// then gives "./vmkopen".
std::string bin_file(const char* name) {
    const char* bin = getenv("VMK_BIN");
    return std::string(bin ? bin : ".") + "/" + name;
}

// Looks at the name itself without following links, so a symbolic link whose target was removed
// still counts as left behind.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool key_exists(SettingsHive hive, const std::string& key) { return SettingsStore(hive).key_exists(key); }
std::string read_text(const std::string& path) { return vmk_open_test::read_text(path); }
void write_text(const std::string& path, const std::string& text, mode_t mode) {
    vmk_open_test::write_text(path, text, mode);
}
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return vmk_open_test::wait_until(done, limit);
}
bool is_mount_point(const std::string& folder) { return vmk_open_test::is_mount_point(folder); }
int run_with(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* output) {
    return vmk_open_test::run_with(args, env, output);
}
void make_fat_volume(const std::string& path, const std::string& password,
                 const std::map<std::string, std::string>& files) {
    vmk_open_test::make_fat_volume(path, password, files);
}

namespace {

// Replaces a file already there. A failed copy throws, so a missing build output stops the test at
// once.
void copy_program(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

// Overwrites a value already set, so nothing of the real person's folders shows through.
void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

// Every path lies below the temporary folder, with separate places for the person (home, config,
// data) and the machine (shared_data, shared_config). SUDO_UID and PKEXEC_UID are cleared so that
// tests started through sudo or pkexec do not carry over the real caller's id.
C_REMOVE_WORLD::C_REMOVE_WORLD() {
    prefix = temp_ / "opt/vellumark";
    home = temp_ / "home/ann";
    runtime = temp_ / "runtime";
    config = home + "/.config";
    data = home + "/.local/share";
    shared_data = temp_ / "usr/share";
    shared_config = temp_ / "etc/xdg";
    volumes = home + "/Vellumark";
    for (const std::string& d : {prefix, home + "/Desktop", config + "/autostart", data + "/applications",
                                 shared_data + "/applications", volumes + "/Drives"})
        std::filesystem::create_directories(d);
    ::mkdir(runtime.c_str(), 0700);
    log = temp_ / "standin.log";
    set("HOME", home);
    set("XDG_CONFIG_HOME", config);
    set("XDG_DATA_HOME", data);
    set("XDG_DATA_DIRS", shared_data);
    set("XDG_CONFIG_DIRS", shared_config);
    set("VELLUMARK_CONFIG_HOME", config + "/vellumark");
    set("VELLUMARK_MACHINE_CONFIG", temp_ / "etc");
    set("VELLUMARK_RUNTIME_DIR", runtime);
    set("VELLUMARK_DRIVES_ROOT", volumes + "/Drives");
    set("STANDIN_LOG", log);
    ::unsetenv("SUDO_UID");
    ::unsetenv("PKEXEC_UID");
}

// Programs started from the temporary folder are ended here, while temp_ still exists to name them
// by.
C_REMOVE_WORLD::~C_REMOVE_WORLD() { vmk_test::end_programs_below(temp_.path()); }

// The ASSERT macros return from this function at the first fatal failure, leaving the installation
// half built, so a test should check for that before going on.
void C_REMOVE_WORLD::install() {
    const std::vector<std::string> files = {"vmkopen", "libvmkcore.so", "brnocknt", "libvellumarkcom.so", "vmkremove",
                                            "vmkwatch", "vmkagent", "vmkcardsrv"};
    // The order of the list matters: the first five files are real builds, copied, and the
    // remaining three become scripts that only log how they were called. Running vmkagent with the
    // argument x would log "vmkagent [x]".
    for (size_t i = 0; i < 5; ++i) copy_program(bin_file(files[i].c_str()), prefix + "/" + files[i]);
    for (size_t i = 5; i < files.size(); ++i)
        write_text(prefix + "/" + files[i], "#!/bin/sh\necho \"$(basename \"$0\") [$*]\" >> \"$STANDIN_LOG\"\n", 0755);
    ASSERT_EQ(write_folder_marker(prefix), 0);
    SettingsStore machine(SettingsHive::machine);
    EXPECT_EQ(machine.write_text(k_settings_root, "Directory", prefix), 0);
    EXPECT_EQ(machine.write_text(k_settings_root, "StartMenuGroup", "Vellumark Utilities"), 0);
    EXPECT_EQ(machine.write_text(k_uninstall_key, "DisplayName", "Vellumark"), 0);
    EXPECT_EQ(machine.write_text("Software\\Classes\\.vmkv", "", "Vellumark.Volume"), 0);
    EXPECT_EQ(machine.write_text("Software\\Classes\\Vellumark.Volume", "", "Vellumark Volume"), 0);
    // A file type of another program, next to the two keys of the installation's own.
    EXPECT_EQ(machine.write_text("Software\\Classes\\.txt", "", "txtfile"), 0);
    // A setting in the person's own hive, since the ones above are all the machine's.
    EXPECT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, "LastVolume", volumes + "/work.vmkv"),
              0);
    // The automation library registers itself, as the installer has it do.
    void* library = ::dlopen((prefix + "/libvellumarkcom.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(library) << ::dlerror();
    auto register_server = reinterpret_cast<int32_t (*)()>(::dlsym(library, "DllRegisterServer"));
    ASSERT_TRUE(register_server);
    EXPECT_EQ(register_server(), 0);
    ::dlclose(library);
    // Every entry the setup writes for every user, and the person's own log-on starts as the
    // agent and the monitor write them.
    S_INSTALL_RECORD record;
    record.files = files;
    record.files.push_back(k_folder_marker);
    const S_ENTRY_FOLDERS shared = entry_folders(shell_folders(), true, "Vellumark Utilities");
    const S_ENTRY_FOLDERS own = entry_folders(shell_folders(), false, "Vellumark Utilities");
    for (size_t i = 0; i < k_installed_entry_count; ++i) {
        const S_INSTALLED_ENTRY& entry = k_installed_entries[i];
        // A menu or desktop entry gives one file, in the folders of a machine-wide installation. A
        // log-on entry gives two, the second in the person's own log-on folder.
        std::vector<std::string> where{entry_file(shared, entry)};
        if (entry.place == ENTRY_PLACE::autostart) where.push_back(entry_file(own, entry));
        for (const std::string& file : where) {
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            const std::string program = prefix + "/" + entry.program;
            ASSERT_EQ(create_shortcut(program.c_str(), file.c_str(), entry.comment, entry.arguments, prefix.c_str()), 0);
            record.entries.push_back(file);
        }
    }
    // The menu group's own files, as the setup writes them for every user.
    for (const auto& [file, text] : {std::pair{shared.group_directory, group_directory_text(shared)},
                                     std::pair{shared.group_menu, group_menu_text(shared)}}) {
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        write_text(file, text);
        record.entries.push_back(file);
    }
    // Stored in a single update once all the files exist. The foreign entries written after this
    // are deliberately absent from the record.
    EXPECT_EQ(machine.update([&](SettingsTree& tree) { return add_to_install_record(tree, record); }), 0);
    // Other programs' entries, one of them under a name the installation also uses.
    for (const char* link : {"Open Volume", "My Notes"})
        write_text(home + "/Desktop/" + link + ".desktop", "[Desktop Entry]\nExec=/usr/bin/notes\n");
    write_text(config + "/autostart/editor.desktop", "[Desktop Entry]\nExec=/usr/bin/editor\n");
    // Another program's menu file under the group's name, in the person's own menus.
    std::filesystem::create_directories(config + "/menus/applications-merged");
    write_text(config + "/menus/applications-merged/Vellumark Utilities.menu", "<Menu><Name>Applications</Name></Menu>\n");
    std::filesystem::create_directories(data + "/applications/Vellumark Utilities");
    // Another program's entry in a folder of the group's name in the person's own menu: the
    // folder's name alone does not make its contents the installation's.
    write_text(data + "/applications/Vellumark Utilities/Create Volume.desktop", "[Desktop Entry]\nExec=/usr/bin/other\n");
}

// Runs the installed copy of vmkopen rather than the one in the build folder, so the processes it
// starts belong to the installation under test. The letter 'V' is passed as "/drive=V". A failure
// is recorded with the program's output but does not stop the test; the exit code is returned as
// well.
int C_REMOVE_WORLD::open_volume(const std::string& volume, const std::string& password, char letter) {
    std::vector<std::string> env;
    // Copied at the time of the call, so the folders set by the constructor and any later change
    // by the test reach the program.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::string out;
    const int rc = vmk_open_test::run_with({prefix + "/vmkopen", "/map=" + volume, std::string("/drive=") + letter,
                             "/password=" + password, "/silent"},
                            env, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
}

}  // namespace vmk_remove_test
