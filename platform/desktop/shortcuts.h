// Shortcuts are desktop entry files (.desktop).
#pragma once

#include <string>

// A shortcut name made safe as one file name: '/', '\' and control characters become '_',
// "", "." and ".." become "_", and the name is cut (at a character boundary) so that it and
// ".desktop" fit in 255 bytes. A name can therefore never leave its folder.
std::string shortcut_file_name(const std::string& name);
// The same rule for a name with another ending.
std::string safe_file_name(const std::string& name, const std::string& ending);
// folder + "/" + the safe name + ".desktop".
std::string shortcut_path(const std::string& folder, const std::string& name);

// One argument of an Exec line, quoted where the desktop entry rules ask for it.
std::string desktop_exec_argument(const std::string& argument);
// A desktop entry string value (backslash, newline, tab and return escaped).
std::string desktop_string_value(const std::string& value);

// The desktop folder that config_home/user-dirs.dirs names in XDG_DESKTOP_DIR ("$HOME/..."
// or an absolute path; only $HOME is expanded, to home), else home/Desktop.
std::string desktop_folder_in(const std::string& config_home, const std::string& home);
// The user's desktop folder (XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop), cut to size.
void get_desktop_folder(char* out, size_t size);
// The desktop folder named as desktop_folder_in does, made where it is missing (a fresh
// account has none until its first desktop session), as the desktop makes it: mode 0755
// and its missing parents, but only inside the home folder. *folder gets it; 0, or an errno
// value (EACCES for a missing one outside the home folder).
int make_desktop_folder(const std::string& config_home, const std::string& home, std::string* folder);

// Writes a desktop entry to link_file: a ".lnk" ending becomes ".desktop", and the file name
// is made safe as above. Name = the link's name, Comment = description, Exec = the target and
// the words of arguments, each quoted; Path = working_folder, Icon = icon (an icon theme's
// name or an absolute path) and Categories = categories ("Main;Additional;") when given.
// Written to a temp file and renamed into place. 0 or an errno.
int create_shortcut(const char* target, const char* link_file, const char* description,
                    const char* arguments, const char* working_folder, const char* icon = nullptr,
                    const char* categories = nullptr);
// The same entry with Hidden=true: in a person's autostart folder it keeps a shared entry
// of that file name from starting.
int create_hidden_shortcut(const char* target, const char* link_file, const char* description,
                           const char* arguments);

// What an entry file (a desktop entry, or a session-bus service file, which is written the
// same way) says it starts: its first group's Exec line and Hidden flag.
struct DESKTOP_ENTRY_FACTS {
    std::string program;  // the Exec line's first word, quotes and escapes undone; empty without one
    bool hidden = false;  // Hidden=true
};
// False when the file cannot be read, is larger than 64 KiB or holds no group.
bool read_desktop_entry(const std::string& path, DESKTOP_ENTRY_FACTS* facts);
