#include "deployment/installed_entries.h"

#include "platform/desktop/shell_folders.h"
#include "platform/desktop/shortcuts.h"
#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"

const S_INSTALLED_ENTRY k_installed_entries[] = {
    {ENTRY_PLACE::menu, "Open Volume", "vmkopen", "", "Open a Vellumark volume", ENTRY_WHEN::always},
    {ENTRY_PLACE::menu, "Create Volume", "vmkmake", "", "Create a new Vellumark volume", ENTRY_WHEN::always},
    {ENTRY_PLACE::menu, "Change Volume Password", "vmkrekey", "", "Change the password of a Vellumark volume",
     ENTRY_WHEN::always},
    {ENTRY_PLACE::menu, "Vellumark Tools", "vmkagent", "", "Vellumark tools and options", ENTRY_WHEN::always},
    {ENTRY_PLACE::menu, "Activity Monitor", "vmkwatch", "", "Close or suspend volumes when the computer is idle",
     ENTRY_WHEN::always},
    {ENTRY_PLACE::menu, "Branding Wizard", "vmklivery", "", "Set up administrator password recovery",
     ENTRY_WHEN::always},
    {ENTRY_PLACE::menu, "Deployment Wizard", "rolloutaid", "", "Make a customised setup package", ENTRY_WHEN::always},
    {ENTRY_PLACE::menu, "Vellumark Navigator", "vellumarknavigator", "", "Browse the files of Vellumark volumes",
     ENTRY_WHEN::always},
    {ENTRY_PLACE::menu, "Uninstall Vellumark", "vmkremove", "", "Remove Vellumark from this computer", ENTRY_WHEN::always},
    {ENTRY_PLACE::desktop, "Vellumark", "vmkagent", "", "Vellumark tools and options", ENTRY_WHEN::desktop_icons},
    {ENTRY_PLACE::desktop, "Create Volume", "vmkmake", "", "Create a new Vellumark volume", ENTRY_WHEN::desktop_icons},
    {ENTRY_PLACE::autostart, "VellumarkSystemTray", "vmkagent", "/winstart", "Vellumark in the notification area",
     ENTRY_WHEN::start_agent},
    {ENTRY_PLACE::autostart, "vmkwatch", "vmkwatch", "/run", "Vellumark activity monitor", ENTRY_WHEN::start_monitor},
};
const size_t k_installed_entry_count = sizeof k_installed_entries / sizeof k_installed_entries[0];

S_ENTRY_FOLDERS entry_folders(const SHELL_FOLDERS& folders, bool machine_wide, const std::string& menu_group) {
    S_ENTRY_FOLDERS out;
    const std::string& programs = machine_wide ? folders.common_programs : folders.programs;
    if (!programs.empty()) out.menu = programs + "/" + safe_file_name(menu_group, "");
    out.desktop = folders.desktop;
    out.autostart = machine_wide ? folders.common_startup : folders.startup;
    return out;
}

std::string entry_file(const S_ENTRY_FOLDERS& folders, const S_INSTALLED_ENTRY& entry) {
    const std::string& folder = entry.place == ENTRY_PLACE::menu      ? folders.menu
                                : entry.place == ENTRY_PLACE::desktop ? folders.desktop
                                                                      : folders.autostart;
    return folder.empty() ? std::string() : shortcut_path(folder, entry.name);
}

bool entry_is_installations(const std::string& file, const std::string& directory) {
    DESKTOP_ENTRY_FACTS facts;
    if (directory.empty() || !read_desktop_entry(file, &facts)) return false;
    return !facts.program.empty() && facts.program.front() == '/' &&
           canonical_file_name(parent_folder(facts.program)) == canonical_file_name(directory);
}
