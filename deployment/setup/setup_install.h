// The unattended install of a setup package: check the installation folder and the installer
// password, put the files in place, write the installation's settings and record, register
// the automation library and the token server, write the desktop entries, then make the
// first volume.
#pragma once

#include <cstdio>
#include <string>

// Results (also vmksetup's exit codes); a failed first volume gives vmkmake's own code.
enum : int {
    SETUP_INSTALLED = 0,
    SETUP_WRONG_PASSWORD = 5,
    SETUP_DAMAGED_PACKAGE = 13,
    SETUP_WRITE_FAULT = 29,
    SETUP_BAD_COMMAND = 87,
    SETUP_FOLDER_REFUSED = 145,  // the folder is not empty and holds no earlier installation
};

struct SETUP_REQUEST {
    std::string package;   // the package's file (vmksetup's own)
    std::string dir;       // /dir=; empty: the package's default
    std::string menu;      // /menu=; empty: the package's default
    FILE* password_input = stdin;  // read only when the package asks for a password
};

// Installs; *message says why on failure (and what the first volume's creation ended with).
int run_setup(const SETUP_REQUEST& request, std::string* message);
