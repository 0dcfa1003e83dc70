// Everything an installation puts outside its own folder, written down once: the setup
// writes from this table and the uninstaller takes away by it, so the two cannot drift
// apart. Outside the folder an installation has its desktop entries (application menu,
// desktop links, log-on starts; the agent and the activity monitor write the person's own
// log-on starts under the same names), the token server's registration for the session bus
// (tokenserver/registration.h), the automation library's registration (its own
// DllRegisterServer) and the installation record (install_record.h).
#pragma once

#include <cstddef>
#include <string>

struct SHELL_FOLDERS;

enum class ENTRY_PLACE { menu, desktop, autostart };
// When the setup writes an entry (and only when its program is in the package): always,
// or as the package's option words say.
enum class ENTRY_WHEN { always, desktop_icons, start_agent, start_monitor };

struct S_INSTALLED_ENTRY {
    ENTRY_PLACE place;
    const char* name;     // the entry's name; its file is the name and ".desktop"
    const char* program;  // the file, in the installation folder, of the program it starts
    const char* arguments;
    const char* comment;  // a tool for administrators says so here, before it is started
    ENTRY_WHEN when;
    const char* icon;        // a name of the desktop's icon theme
    const char* categories;  // where desktops sort it besides the group's own menu
};
extern const S_INSTALLED_ENTRY k_installed_entries[];
extern const size_t k_installed_entry_count;

// Where the entries go. An installation for the machine (by root) puts its menu and log-on
// entries in the shared folders, any other in the person's own; desktop links are always
// the person's. The menu's entries go into a folder named for the menu group (made safe as
// one file name); desktops show them as a group of that name by the group's directory entry
// (the group's name and icon) and its menu file (which entries the group holds), beside the
// menu folder's and the log-on folder's base folders as the desktop menu rules have them.
// A folder or file left empty is unknown.
struct S_ENTRY_FOLDERS {
    std::string menu;
    std::string desktop;
    std::string autostart;
    std::string group;            // the menu group's name
    std::string group_directory;  // <data>/desktop-directories/<group>.directory
    std::string group_menu;       // <config>/menus/applications-merged/<group>.menu
};
S_ENTRY_FOLDERS entry_folders(const SHELL_FOLDERS& folders, bool machine_wide, const std::string& menu_group);

// What the setup writes into the group's directory entry and its menu file.
std::string group_directory_text(const S_ENTRY_FOLDERS& folders);
std::string group_menu_text(const S_ENTRY_FOLDERS& folders);
// Whether the file is the group's directory entry or menu file as the setup writes them for
// that group, byte for byte: another program's file of the same name stays.
bool group_file_is_installations(const std::string& file, const std::string& group);

// The entry's file in those folders; empty when its folder is unknown.
std::string entry_file(const S_ENTRY_FOLDERS& folders, const S_INSTALLED_ENTRY& entry);

// Whether the entry file (a desktop entry or a session-bus service file) is the
// installation's: it starts a program of the installation folder. So is the override with
// Hidden=true the agent writes in a person's log-on folder, which names the agent too.
bool entry_is_installations(const std::string& file, const std::string& directory);
