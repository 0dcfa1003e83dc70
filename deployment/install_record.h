// The installation record beyond the folder and the menu group (branding/installation.h):
// the files the setup put into the installation folder and the entries it wrote outside
// it, so that the uninstaller takes those and nothing else, and the marker that says the
// folder itself is the installation's own.
//
// Kept in the machine settings under Software\Morvane\Vellumark16\Installation: Files (names
// relative to the folder), Entries (absolute paths) and Folders (the folders the setup made
// for the entries, parents first), one a line. The marker is the file
// .vellumark-installation in the folder, naming the folder; the setup writes it only into a
// folder it made or found empty, so only such a folder is ever emptied as a whole.
#pragma once

#include <string>
#include <vector>

class SettingsTree;

inline constexpr char k_install_record_key[] = "Software\\Morvane\\Vellumark16\\Installation";
inline constexpr char k_folder_marker[] = ".vellumark-installation";

struct S_INSTALL_RECORD {
    std::vector<std::string> files;
    std::vector<std::string> entries;
    std::vector<std::string> folders;
};

// The record as the machine settings hold it; empty lists when there is none. Lines that
// cannot be what the setup writes (an entry or folder that is not an absolute path) are
// dropped.
S_INSTALL_RECORD read_install_record();
// Adds what is not listed yet, in order, to the record in the machine settings being
// changed.
int add_to_install_record(SettingsTree& machine, const S_INSTALL_RECORD& more);

// Writes the marker into the folder (0 or an errno value); whether the folder holds a
// marker that names it.
int write_folder_marker(const std::string& folder);
bool folder_holds_marker(const std::string& folder);
