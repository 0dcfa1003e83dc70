// vmkremove: the uninstaller's wizard. Run as root (through sudo or pkexec the person's own
// programs are the ones stopped); it takes the system off the machine and, once it has,
// deletes its own file and its folder when that is left empty.
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "deployment/remove/remove_wizard.h"
#include "engine/common/command_line.h"
#include "ui/ui_session.h"

namespace {

constexpr char k_help[] =
    "Usage: vmkremove\n"
    "Uninstalls Vellumark through a wizard: stops its programs, closes every open volume, and\n"
    "removes its settings, registrations, menu, desktop and log-on entries, file types, driver\n"
    "service and what it installed in its folder: the whole contents of a folder the setup\n"
    "made or found empty, only the files it installed in any other. Files whose names start\n"
    "with \".\" stay, and so do volume files outside the installation folder; volume files\n"
    "inside it go only after the wizard's warning. Needs a display; run it as root (through\n"
    "sudo, the person's own settings and entries go too).\n"
    "Exit code: 0; 1 when the wizard cannot be shown.\n";

std::string own_program_file() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (asks_for_help(argc, argv)) {
        std::fputs(k_help, stdout);
        return 0;
    }
    // Read before anything can delete the file: the link reads " (deleted)" afterwards.
    const std::string own_file = own_program_file();
    std::string line;
    join_command_line(argc, argv, &line);
    C_UI_SESSION session(argc, argv);
    if (!session.interactive()) {
        std::fputs("vmkremove: Error creating wizard. There is no display to show it on.\n", stderr);
        return 1;
    }
    return run_remove_program(own_file, line.c_str());
}
