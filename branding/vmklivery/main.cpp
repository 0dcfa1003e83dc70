// vmklivery (also started as BRAND): the administrator's branding wizard. It takes no
// arguments; "/window=" from a caller is ignored.
#include <QApplication>
#include <QWidget>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "branding/brand_wizard_settings.h"
#include "branding/vmklivery/livery_wizard.h"
#include "engine/common/command_line.h"
#include "engine/common/result_codes.h"
#include "engine/devices/security_device.h"
#include "engine/keys/random_pool.h"
#include "platform/desktop/browser.h"
#include "platform/files/file_names.h"
#include "platform/processes/person.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui/out_of_memory_box.h"
#include "ui/ui_session.h"
#include "platform/processes/process_privacy.h"

namespace {

// Answers a help request or a wrong argument before any desktop is needed, then opens the UI
// session, points the settings at the right person's folder and runs the wizard over the loaded
// answers. What follows depends on order: the settings object must end first, because that saves
// the answers, then the files change owner, and then the tray agent starts again. The wizard's
// result becomes the exit code.
constexpr char k_help[] =
    "Usage: vmklivery\n"
    "The Vellumark Branding Wizard: creates a branding group and brands the installed files with it,\n"
    "brands them with an existing group, stores the administrator password on the security device,\n"
    "or prepares a password-reset card. Run it as root (for example through sudo) on a desktop,\n"
    "with no volume open. It takes no arguments (\"/window=\" is ignored).\n"
    "Exit code: 0 finished, 2 cancelled, 7 an argument it does not take, 1 no desktop to show it on.\n";

bool is_window_argument(const char* arg) {
    // An empty argument fails on its first character, so arg + 1 is never read past the end. Case
    // doesn't matter: "-WINDOW=12" matches as well as "/window=12".
    return (arg[0] == '/' || arg[0] == '-') && strncasecmp(arg + 1, "window=", 7) == 0;
}

// Every top-level window's id and place feeds the random pool.
void seed_random_pool() {
    begin_random_data_collection();
    // Runs before the wizard is built, so its window isn't among these; mouse moves over its pages
    // add to the pool later. A negative coordinate wraps in the cast, -1 becoming 0xFFFFFFFF,
    // which does no harm to pool input.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        submit_random_data(static_cast<uint32_t>(window->winId()));
        const QRect r = window->geometry();
        for (const int v : {r.left(), r.top(), r.right(), r.bottom()}) submit_random_data(static_cast<uint32_t>(v));
    }
}

// The tray agent stopped for the branding starts again, as the person it belongs to.
void restart_tray_program() {
    const std::string folder = program_directory();
    const std::string agent = resolve_program_file("VMKAGENT", folder);
    if (agent.empty()) return;
    PERSON person;
    // Null when the program isn't acting for somebody. The pointer refers to the local person,
    // which therefore has to live until run_program returns.
    const PERSON* as = acting_for_person(&person) ? &person : nullptr;
    run_program(agent.c_str(), "  ", false, folder.c_str(), as);
}

}  // namespace

int main(int argc, char** argv) {
    keep_secrets_private();
    if (asks_for_help(argc, argv)) {
        std::fputs(k_help, stdout);
        return 0;
    }
    std::string line = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (!is_window_argument(argv[i])) {
            std::fprintf(stderr, "vmklivery: \"%s\" is not an argument the wizard takes; it takes none (%d)\n",
                         argv[i], VE_BAD_PARAMETER);
            return VE_BAD_PARAMETER;
        }
        line += std::string(" ") + argv[i];
    }

    C_UI_SESSION session(argc, argv);
    if (!session.interactive()) {
        std::fputs("vmklivery: no desktop to show the branding wizard on (1)\n", stderr);
        return 1;
    }
    install_out_of_memory_box();
    // Run as root for a person, the answers are the person's: read from and saved to the
    // person's settings, which stay theirs.
    PERSON person;
    // A folder already set in the environment wins, and then the files aren't handed over at the
    // end either.
    const bool for_person = acting_for_person(&person) && !getenv("VELLUMARK_CONFIG_HOME");
    // Has to precede load_answers, or the answers would not come from the person's folder.
    if (for_person) setenv("VELLUMARK_CONFIG_HOME", person_settings_folder(person).c_str(), 1);
    e_app_env = new C_APP_ENV(line.c_str());
    int finished = 0;
    bool help_used = false;
    bool programs_stopped = false;
    {
        // Declared before the holder and so destroyed after it.
        C_BRAND_WIZARD_SETTINGS settings;
        settings.load_answers();
        C_DEVICE_HOLDER holder;
        settings.device = holder.device();
        settings.card_option = settings.device ? 1 : 0;
        seed_random_pool();
        finished = run_branding_wizard(settings, &help_used);
        if (help_used) ShowHelp(nullptr, (program_directory() + "/VELLUMARK.CHM").c_str(), 2, 0);
        // Copied out because the settings end with this block, while the restart comes later.
        programs_stopped = settings.programs_stopped;
        if (settings.device) settings.device->release();
        // Cleared so that the settings, which outlive the holder, don't keep a pointer to a
        // released device.
        settings.device = nullptr;
    }  // the answers are saved here when a final page was reached
    // Must wait for the block's end: files that root writes while saving would otherwise keep root
    // as owner.
    if (for_person) give_settings_to_person(person_settings_folder(person), person);
    if (programs_stopped) restart_tray_program();
    delete e_app_env;
    e_app_env = nullptr;
    end_random_data_collection();
    remove_out_of_memory_box();
    // -1 gives 1, a finished wizard (1) gives 0, and a cancelled one (0) gives VE_CANCELLED.
    if (finished < 0) return 1;
    return finished ? 0 : VE_CANCELLED;
}
