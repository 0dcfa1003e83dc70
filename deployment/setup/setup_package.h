// What a setup package carries and what installing it leaves behind.
//
// A package is the program vmksetup with a resource trailer (platform/desktop/
// resource_file.h) holding:
//   RCDATA DEPLOYAPIVER        le32 1
//   RCDATA VELLUMARKVERSION    the product version text
//   RCDATA WIZARDCAPTION, WIZARDPROGRAMSMENUNAME, WIZARDDEFAULTDIRECTORY, WIZARDCREATEVOLUME
//   RCDATA GATEKEEPER          the installer password's scrambled form (deployment/gatekeeper.h)
//   RCDATA FILES               the manifest: one line a file, "<octal mode> <group> <name>"
//   VMKFILE <name>             each file's bytes
// and, once the deployment wizard has customised it, DEPLOYINFO and the CUSTOM... files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deployment/deploy_info.h"

inline constexpr char k_package_file_type[] = "VMKFILE";
inline constexpr char k_package_manifest[] = "FILES";

// The groups a file belongs to; the package's DEPLOYINFO says which are installed.
enum class PACKAGE_GROUP { core, admin, manual };

struct PACKAGE_FILE {
    std::string name;  // relative, "/" between folders
    uint32_t mode = 0644;
    PACKAGE_GROUP group = PACKAGE_GROUP::core;
};

// A name safe to put below the installation folder: relative, no empty, "." or ".."
// component, no control characters, at most 255 bytes.
bool package_name_is_safe(const std::string& name);

std::string format_manifest(const std::vector<PACKAGE_FILE>& files);
// False (with the line in *error) for a line that is not "<mode> <group> <name>" with a
// mode of at most 0777 and a safe name.
bool parse_manifest(const std::string& text, std::vector<PACKAGE_FILE>* files, std::string* error);

const char* group_word(PACKAGE_GROUP group);

// The embedded files of a customised package and where they go.
struct CUSTOM_FILE {
    const char* resource;
    const char* name;
    uint32_t mode;
};
inline constexpr CUSTOM_FILE k_custom_files[] = {
    {"CUSTOMVMKCOREDLL", "libvmkcore.so", 0755},
    {"CUSTOMNAVIGATOREXE", "vellumarknavigator", 0755},
    {"CUSTOMPASSWORDDLL", "libvmkpwd32.so", 0755},
    {"CUSTOMCONFIGINI", "CONFIG.INI", 0644},
};

// Machine settings an installation writes (and the remover takes away):
//   Software\Morvane\Vellumark16: Directory, StartMenuGroup, and the record's lists
//   (deployment/install_record.h)
//   k_uninstall_key: DisplayName, DisplayVersion, Publisher, InstallLocation, UninstallString
//   k_setup_options_key: the option words of DEPLOYINFO, by their names below
inline constexpr char k_uninstall_key[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vellumark16";
inline constexpr char k_setup_options_key[] = "Software\\Morvane\\Vellumark16\\Setup";

struct OPTION_WORD {
    const char* name;
    uint32_t S_DEPLOYINFO::*word;
};
inline constexpr OPTION_WORD k_option_words[] = {
    {"InstallGroupAdmin", &S_DEPLOYINFO::install_group_admin},
    {"InstallGroupActivCard", &S_DEPLOYINFO::install_group_activcard},
    {"InstallGroupManual", &S_DEPLOYINFO::install_group_manual},
    {"InstallGroupDesktopIcons", &S_DEPLOYINFO::install_group_desktop_icons},
    {"AllowEditMenu", &S_DEPLOYINFO::allow_edit_menu},
    {"AllowEditDir", &S_DEPLOYINFO::allow_edit_dir},
    {"CustomPasswordDLL", &S_DEPLOYINFO::custom_password_dll},
    {"CustomWelcome", &S_DEPLOYINFO::custom_welcome},
    {"CustomConfigINI", &S_DEPLOYINFO::custom_config_ini},
    {"CustomVmkCoreLib", &S_DEPLOYINFO::custom_vmkcore_lib},
    {"ActivateMonitor", &S_DEPLOYINFO::activate_monitor},
    {"ActivateVMKAGENT", &S_DEPLOYINFO::activate_vmkagent},
    {"EnableSmartcard", &S_DEPLOYINFO::enable_smartcard},
    {"ForceUnmapClose", &S_DEPLOYINFO::force_unmap_close},
    {"LaunchExplorer", &S_DEPLOYINFO::launch_explorer},
    {"OpenAsRemovable", &S_DEPLOYINFO::open_as_removable},
    {"PlaySounds", &S_DEPLOYINFO::play_sounds},
    {"MapPrimaryDrive", &S_DEPLOYINFO::map_primary_drive},
    {"IncludeVellumarkNavigator", &S_DEPLOYINFO::navigator_included},
};

// The option words that stand for settings of the person's own (the agent's, which the
// volume utilities take as their defaults too). The setup writes them into the user
// settings of the person it installs for; EnableSmartcard is the security device choice.
struct OPTION_SETTING {
    const char* value;  // under k_agent_settings_key
    uint32_t S_DEPLOYINFO::*word;
};
inline constexpr char k_agent_settings_key[] = "Software\\Morvane\\Vellumark16\\VMKAGENT";
inline constexpr OPTION_SETTING k_option_settings[] = {
    {"MapDlgSound", &S_DEPLOYINFO::play_sounds},
    {"MapDlgExplore", &S_DEPLOYINFO::launch_explorer},
    {"MapDlgRemovable", &S_DEPLOYINFO::open_as_removable},
    {"UnMapForce", &S_DEPLOYINFO::force_unmap_close},
    {"MapPrimaryDrive", &S_DEPLOYINFO::map_primary_drive},
};
inline constexpr char k_security_device_value[] = "ExternalSecurityDevice";  // under k_settings_root
