// File names as the system compares them, and the folders it works in.
#pragma once

#include <string>
#include <vector>

// The canonical form of a path: symbolic links, "." and ".." resolved (realpath). A path
// that does not exist (a volume file that was moved away) has its existing folders resolved
// so, and the rest made absolute and cleaned up. Two names are the same file when their canonical forms are
// equal: Linux file systems are case-sensitive, so no case is folded.
std::string canonical_file_name(const std::string& path);

// The parts of a name relative to a folder ("/" between them); false for a name that could
// leave the folder: absolute, or with an empty, "." or ".." part (an empty name too).
bool split_inside_name(const std::string& name, std::vector<std::string>* parts);

// The folder of the running program (the installation folder); empty when unknown.
std::string program_directory();

// The user's home folder: $HOME when absolute, else the user's account entry, else "/".
std::string home_folder();
// $XDG_CONFIG_HOME when absolute, else <home>/.config.
std::string config_home();
// A folder setting shared by every user ("~/Vellumark" in a package's CONFIG.INI) for the
// one who runs the program: "~" and a leading "~/" stand for home_folder(); any other path
// is returned as it is.
std::string in_home_folder(const std::string& path);

// Overrides the DrivesRoot setting for this process (tests); empty restores it.
void set_drives_root(const std::string& folder);
// The folder that holds the drive folders (letter L is <root>/L): the override above,
// else the DrivesRoot setting, else $VELLUMARK_DRIVES_ROOT (tests), else
// ~/Vellumark/Drives.
std::string drives_root();
std::string drive_folder(char letter);

// Whether drive index (0 = A) exists: A, B and C always do (C is the system drive "/");
// any other letter exists while a file system is mounted at its drive folder, while the
// folder is there but cannot be looked at (a mount of another user), or while something
// other than an empty folder is at its path (the person's own file or folder).
bool drive_letter_exists(int index);
// A folder with nothing in it (false when it cannot be read).
bool empty_folder(const std::string& path);
