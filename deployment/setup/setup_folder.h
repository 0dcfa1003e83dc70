// The installation folder is the system's own: the setup installs only into a folder that
// does not exist yet, is empty, or holds an earlier installation of the system (the
// installation record names it, or it holds the record's marker), since the uninstaller
// empties that folder again. A folder anyone but root or the installing user may change is
// refused too, and so is one below such a folder: root runs what lies in it.
#pragma once

#include <string>

struct S_INSTALL_FOLDER {
    bool earlier_installation = false;
    // Made by the setup or found empty: the marker goes into it, and the uninstaller may
    // empty it as a whole.
    bool own = false;
};

// 0, or SETUP_FOLDER_REFUSED with *message saying why. dir is absolute, without a trailing
// slash.
int check_installation_folder(const std::string& dir, S_INSTALL_FOLDER* folder, std::string* message);
