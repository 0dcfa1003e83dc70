// rolloutaid: the deployment wizard. It turns an original Vellumark installer into a
// custom one that installs with the administrator's settings, files and policies.
#include <QApplication>
#include <cstdio>
#include <memory>
#include <string>

#include "deployment/rolloutaid/rollout_run.h"
#include "engine/common/command_line.h"
#include "platform/processes/process_privacy.h"
#include "ui/ui_session.h"

namespace {

constexpr char k_help[] =
    "Usage: rolloutaid\n"
    "The Vellumark Deployment Wizard: makes a custom Vellumark installer from the original one, with the\n"
    "options, policies, brand and files you choose on its pages. It needs a display, administrator rights\n"
    "(run it through sudo or pkexec), an installed Vellumark of the installer's version, and no open volumes.\n"
    "Your choices are kept for the next run once an installer has been created.\n"
    "Exit code: 0; 1 when the wizard cannot be shown, 2 for an unknown argument (the reason goes to\n"
    "standard error).\n";

}  // namespace

int main(int argc, char** argv) {
    // The wizard holds installer and volume passwords: none may reach a core file.
    keep_secrets_private();
    if (asks_for_help(argc, argv)) {
        std::fputs(k_help, stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "rolloutaid: unknown argument \"%s\" (see rolloutaid --help)\n", argv[1]);
        return 2;
    }
    if (!display_available()) {
        std::fputs("rolloutaid: Error creating wizard. There is no display to show it on.\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    std::string line;
    join_command_line(argc, argv, &line);
    return run_rollout_aid(line);
}
