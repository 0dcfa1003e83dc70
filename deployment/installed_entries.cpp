/*
 * Holds the table of shortcuts the installation offers and works out where they and the menu
 * group's two description files belong. entry_folders turns the shell folders into target paths,
 * entry_file combines one of them with a table row, and the two text builders produce the group's
 * files. The last checks go the other way: from a file found on disk they decide whether it
 * belongs to this installation, by comparing the group texts or the program's folder.
 */
#include "deployment/installed_entries.h"

#include "platform/desktop/shell_folders.h"
#include "platform/desktop/shortcuts.h"
#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"

namespace {

constexpr char k_volume_categories[] = "System;Security;";
constexpr char k_admin_categories[] = "Settings;PackageManager;";
constexpr char k_group_icon[] = "drive-harddisk";

}  // namespace

// One row for each shortcut: place, name, program, arguments, description, condition, icon and
// categories. The names end up in file names and in the group's menu text, so renaming a menu row
// changes group_menu_text, and a menu file written before no longer matches in
// group_file_is_installations.
const S_INSTALLED_ENTRY k_installed_entries[] = {
    {ENTRY_PLACE::menu, "Open Volume", "vmkopen", "", "Open a Vellumark volume", ENTRY_WHEN::always, "drive-harddisk",
     k_volume_categories},
    {ENTRY_PLACE::menu, "Create Volume", "vmkmake", "", "Create a new Vellumark volume", ENTRY_WHEN::always,
     "document-new", k_volume_categories},
    {ENTRY_PLACE::menu, "Change Volume Password", "vmkrekey", "", "Change the password of a Vellumark volume",
     ENTRY_WHEN::always, "dialog-password", k_volume_categories},
    {ENTRY_PLACE::menu, "Vellumark Tools", "vmkagent", "", "Vellumark tools and options", ENTRY_WHEN::always,
     "preferences-system", "Settings;Security;"},
    {ENTRY_PLACE::menu, "Activity Monitor", "vmkwatch", "", "Close or suspend volumes when the computer is idle",
     ENTRY_WHEN::always, "utilities-system-monitor", "System;Monitor;"},
    {ENTRY_PLACE::menu, "Branding Wizard", "vmklivery", "",
     "Set up administrator password recovery (for administrators: run it as root)", ENTRY_WHEN::always,
     "preferences-desktop-theme", "Settings;Security;"},
    {ENTRY_PLACE::menu, "Deployment Wizard", "rolloutaid", "",
     "Make a customised setup package (for administrators: run it as root)", ENTRY_WHEN::always,
     "system-software-install", k_admin_categories},
    {ENTRY_PLACE::menu, "Vellumark Navigator", "vellumarknavigator", "", "Browse the files of Vellumark volumes",
     ENTRY_WHEN::always, "system-file-manager", "System;FileTools;"},
    {ENTRY_PLACE::menu, "Uninstall Vellumark", "vmkremove", "",
     "Remove Vellumark from this computer (for administrators: run it as root)", ENTRY_WHEN::always, "edit-delete",
     k_admin_categories},
    {ENTRY_PLACE::desktop, "Vellumark", "vmkagent", "", "Vellumark tools and options", ENTRY_WHEN::desktop_icons,
     "preferences-system", "Settings;Security;"},
    {ENTRY_PLACE::desktop, "Create Volume", "vmkmake", "", "Create a new Vellumark volume", ENTRY_WHEN::desktop_icons,
     "document-new", k_volume_categories},
    {ENTRY_PLACE::autostart, "VellumarkSystemTray", "vmkagent", "/winstart", "Vellumark in the notification area",
     ENTRY_WHEN::start_agent, "preferences-system", nullptr},
    {ENTRY_PLACE::autostart, "vmkwatch", "vmkwatch", "/run", "Vellumark activity monitor", ENTRY_WHEN::start_monitor,
     "utilities-system-monitor", nullptr},
};
// Counted from the table, so a new row needs no second edit.
const size_t k_installed_entry_count = sizeof k_installed_entries / sizeof k_installed_entries[0];

// A shell folder that is empty leaves the paths built from it empty instead of pointing at the
// root. The desktop folder is the same for both kinds of installation; machine_wide switches just
// the menu and autostart folders. With programs at /usr/share/applications, the group's directory
// file goes into /usr/share/desktop-directories.
S_ENTRY_FOLDERS entry_folders(const SHELL_FOLDERS& folders, bool machine_wide, const std::string& menu_group) {
    S_ENTRY_FOLDERS out;
    const std::string& programs = machine_wide ? folders.common_programs : folders.programs;
    if (!programs.empty()) out.menu = programs + "/" + safe_file_name(menu_group, "");
    out.desktop = folders.desktop;
    out.autostart = machine_wide ? folders.common_startup : folders.startup;
    out.group = menu_group;
    // <data>/applications and <config>/autostart: the desktop menu's folders lie beside them.
    if (!programs.empty())
        out.group_directory = parent_folder(programs) + "/desktop-directories/" +
                              safe_file_name(menu_group, ".directory") + ".directory";
    // Needs both folders: the path is built from the autostart folder's parent, but without a
    // programs folder there would be no entries for the menu to show.
    if (!out.autostart.empty() && !programs.empty())
        out.group_menu = parent_folder(out.autostart) + "/menus/applications-merged/" +
                         safe_file_name(menu_group, ".menu") + ".menu";
    return out;
}

namespace {

// Escapes what would break element text, so a group called "A & B" is written as "A &amp; B".
// Quotes are left alone, which suits text between tags but not attribute values.
std::string xml_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

// The text depends on the group name alone, so group_file_is_installations can build it again and
// compare.
std::string group_directory_text(const S_ENTRY_FOLDERS& folders) {
    return "[Desktop Entry]\nType=Directory\nVersion=1.0\nName=" + desktop_string_value(folders.group) +
           "\nIcon=" + k_group_icon + "\n";
}

// Lists the menu rows by desktop file id, so the submenu shows these entries and no others from
// the applications folder. Desktop and autostart rows are left out, as they do not live below that
// folder. The prefix has to match the folder name entry_folders gives the group, or the ids would
// point at nothing.
std::string group_menu_text(const S_ENTRY_FOLDERS& folders) {
    // A menu entry's desktop file id is its path below the applications folder, '/' made '-'.
    const std::string prefix = safe_file_name(folders.group, "") + "-";
    std::string text =
        "<!DOCTYPE Menu>\n"
        "<Menu>\n  <Name>Applications</Name>\n  <Menu>\n    <Name>" +
        xml_text(safe_file_name(folders.group, "")) + "</Name>\n    <Directory>" +
        xml_text(safe_file_name(folders.group, ".directory") + ".directory") + "</Directory>\n    <Include>\n";
    for (size_t i = 0; i < k_installed_entry_count; ++i)
        if (k_installed_entries[i].place == ENTRY_PLACE::menu)
            text += "      <Filename>" + xml_text(prefix + shortcut_file_name(k_installed_entries[i].name)) +
                    ".desktop</Filename>\n";
    return text + "    </Include>\n  </Menu>\n</Menu>\n";
}

// Accepts a file when its whole text equals one of the two the group would get, so a file edited
// by hand counts as someone else's. Unreadable files are refused as well. Filling in the group is
// enough, since neither text uses the other folders.
bool group_file_is_installations(const std::string& file, const std::string& group) {
    std::string text;
    if (read_small_file(file, 64 * 1024, &text) != 0) return false;
    S_ENTRY_FOLDERS folders;
    folders.group = group;
    return text == group_directory_text(folders) || text == group_menu_text(folders);
}

std::string entry_file(const S_ENTRY_FOLDERS& folders, const S_INSTALLED_ENTRY& entry) {
    const std::string& folder = entry.place == ENTRY_PLACE::menu      ? folders.menu
                                : entry.place == ENTRY_PLACE::desktop ? folders.desktop
                                                                      : folders.autostart;
    // An empty result means the place has no folder; callers must test for it before using the
    // path.
    return folder.empty() ? std::string() : shortcut_path(folder, entry.name);
}

// An entry belongs here when its program lies directly in the given directory: for /opt/app,
// /opt/app/vmkopen matches but /opt/app/bin/vmkopen does not. Relative program names are refused
// because they do not say which installation they mean, and an empty directory matches nothing.
bool entry_is_installations(const std::string& file, const std::string& directory) {
    DESKTOP_ENTRY_FACTS facts;
    if (directory.empty() || !read_desktop_entry(file, &facts)) return false;
    return !facts.program.empty() && facts.program.front() == '/' &&
           canonical_file_name(parent_folder(facts.program)) == canonical_file_name(directory);
}
