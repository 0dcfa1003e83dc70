// A machine to uninstall from, inside one temp folder: the installation in a prefix (the
// built vmkopen, libvmkcore.so, brnocknt, libvellumarkcom.so and vmkremove, with recording
// stand-ins for vmkwatch, vmkagent and vmkcardsrv) with its marker and record and the
// entries the setup writes for it, the person's home with its desktop, autostart and menu
// folders, the shared ones, both settings hives and a runtime folder, all reached through
// the process's environment as the programs reach them. The setup itself is tried end to
// end in deployment/setup/tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/settings/settings_store.h"
#include "platform/tests/folder_watch.h"
#include "platform/tests/test_util.h"

namespace vmk_remove_test {

std::string bin_file(const char* name);
bool exists(const std::string& path);
bool key_exists(SettingsHive hive, const std::string& key);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644);
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
bool is_mount_point(const std::string& folder);
// Runs a program with exactly that environment; its exit code (-1: did not start or end).
int run_with(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* output);
// A volume file holding a FAT file system with the files (name, content).
void make_fat_volume(const std::string& path, const std::string& password,
                     const std::map<std::string, std::string>& files);

class C_REMOVE_WORLD {
public:
    C_REMOVE_WORLD();
    // Ends whatever still runs from the world's folders: a driver daemon the installation's
    // vmkopen started, also one started after the test's own checks (the wizard's stop of
    // every program starts vmkopen without waiting for it).
    ~C_REMOVE_WORLD();
    C_REMOVE_WORLD(const C_REMOVE_WORLD&) = delete;
    C_REMOVE_WORLD& operator=(const C_REMOVE_WORLD&) = delete;

    // The installed programs and what the installer and the programs leave behind, with
    // entries of other programs beside them.
    void install();
    std::string menu() const { return shared_data + "/applications/Vellumark Utilities"; }
    std::string shared_autostart() const { return shared_config + "/autostart"; }
    // The group's directory entry and menu file for every user.
    std::string group_directory() const { return shared_data + "/desktop-directories/Vellumark Utilities.directory"; }
    std::string group_menu() const { return shared_config + "/menus/applications-merged/Vellumark Utilities.menu"; }
    // The installation's vmkopen, which starts the installation's driver daemon; its code.
    int open_volume(const std::string& volume, const std::string& password, char letter);
    std::string drive(char letter) const { return volumes + "/Drives/" + letter; }
    std::string standin_log() const { return read_text(log); }
    // A file in the world's temp folder, outside every folder of the installation.
    std::string temp_file(const std::string& name) const { return temp_ / name; }

    static constexpr char k_uninstall_key[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vellumark16";

    std::string prefix, home, runtime, config, data, shared_data, shared_config, volumes, log;

private:
    vmk_test::TempDir temp_;
    // A daemon of the installation and its drives end with the test even when the test is
    // killed.
    vmk_test::FolderWatch watch_{temp_.path()};
};

}  // namespace vmk_remove_test
