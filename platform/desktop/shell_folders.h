// The desktop's folders as the administrator tools know them: the person's desktop,
// autostart and application-menu folders, the ones every user shares, and the folder
// where add-on programs are installed. Paths follow the freedesktop base-directory and
// user-directory rules, for the person the tool acts for (platform/processes/person.h).
#pragma once

#include <string>

struct SHELL_FOLDERS {
    std::string desktop;          // desktop_folder_in (shortcuts.h)
    std::string startup;          // $XDG_CONFIG_HOME/autostart
    std::string programs;         // $XDG_DATA_HOME/applications
    std::string common_desktop;   // no shared desktop here: always empty
    std::string common_config;    // first XDG_CONFIG_DIRS entry (/etc/xdg)
    std::string common_data;      // first XDG_DATA_DIRS entry (/usr/local/share)
    std::string common_startup;   // common_config + /autostart
    std::string common_programs;  // common_data + /applications
    std::string program_files;    // /opt
};

// A folder whose path is longer than limit bytes is left empty rather than cut, so a
// caller never works on a path that names another place.
SHELL_FOLDERS shell_folders(size_t limit = 255);
