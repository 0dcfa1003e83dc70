// vmkremove: the uninstaller's wizard. Run as root (through sudo or pkexec the person's own
// programs are the ones stopped); it takes the system off the machine and, once it has,
// removes the installation folder when that is left empty.
#include <cstdio>
#include <string>

#include "deployment/remove/remove_wizard.h"
#include "engine/common/command_line.h"
#include "ui/ui_session.h"

namespace {

constexpr char k_help[] =
    "Usage: vmkremove\n"
    "Uninstalls Vellumark through a wizard: once confirmed, closes every open volume (a volume\n"
    "with files open on it stays open, and then nothing is removed), stops its programs, and\n"
    "removes its settings, registrations, menu, desktop and log-on entries, file types, driver\n"
    "service and what it installed in its folder: the whole contents of a folder the setup\n"
    "made or found empty, only the files it installed in any other, and then the folder when\n"
    "it is left empty. Files whose names start with \".\" stay, and so do volume files outside\n"
    "the installation folder; volume files inside it go only after the wizard's warning. Needs\n"
    "a display; run it as root (through sudo, the person's own settings, entries and driver go\n"
    "too).\n"
    "Exit code: 0; 1 when the wizard cannot be shown.\n";

}  // namespace

int main(int argc, char** argv) {
    if (asks_for_help(argc, argv)) {
        std::fputs(k_help, stdout);
        return 0;
    }
    std::string line;
    join_command_line(argc, argv, &line);
    // The wizard takes no keyword: each word is named, and the wizard runs as without it.
    name_unknown_keywords("vmkremove", line, {});
    C_UI_SESSION session(argc, argv);
    if (!session.interactive()) {
        std::fputs("vmkremove: Error creating wizard. There is no display to show it on.\n", stderr);
        return 1;
    }
    return run_remove_program(line.c_str());
}
