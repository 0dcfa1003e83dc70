// vmkagent: the Vellumark icon in the notification area, from log-on to log-off. It owns
// the command window, starts the volume utilities from its menu, keeps one instance per
// session, and restarts itself after an unexpected error.
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/agent_messages.h"
#include "agent/agent_run.h"
#include "agent/command_window.h"
#include "agent/options_sheet.h"
#include "agent/tray_icon.h"
#include "agent/tray_settings.h"
#include "engine/common/command_line.h"
#include "engine/driver/driver_client.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/browser.h"
#include "platform/desktop/instance_bus.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/se_translator.h"
#include "ui/common_ui.h"
#include "ui/qt_prompter.h"
#include "ui/ui_session.h"
#include "platform/processes/process_privacy.h"

namespace {

constexpr char k_help[] =
    "Usage: vmkagent [/WINSTART | /STOP | /RESTART]  The Vellumark icon in the notification area.\n"
    "  (no word)   start the agent; when one runs already, bring up its Tools and Options\n"
    "  /WINSTART   start at log-on: also open the primary volume when that is set\n"
    "  /STOP       end the running agent\n"
    "  /RESTART    start without looking for a running agent (after an unexpected error)\n"
    "Exit code: 0, or 1 when the agent cannot run here (it says why).\n";

const auto g_started = std::chrono::steady_clock::now();
S_AGENT_WORDS g_words;

uint64_t run_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_started).count());
}

int unexpected_error() {
    restart_after_error(g_words.restart, run_ms(), installation_directory() + "/" + linux_program_file("VMKAGENT"),
                        [](const std::string& program, const std::string& line) {
                            run_program(program.c_str(), line.c_str(), false, nullptr);
                        });
    return 1;
}

void end_after_unexpected_error() {
    static bool ending = false;  // one restart, however many handlers fail meanwhile
    if (ending) return;
    ending = true;
    unexpected_error();
    QCoreApplication::exit(1);
}

// Hands the request of this start to the running agent: its end, or its sheet.
int hand_over(bool stop) {
    if (stop)
        InstanceBus::post(AGENT_WINDOW_CLASS, WM_DESTROY_MESSAGE, 0, 0);
    else
        InstanceBus::post(AGENT_WINDOW_CLASS, WM_COMMAND_MESSAGE, ID_TRAY_OPTIONS, 0);
    InstanceBus::find_window(AGENT_WINDOW_CLASS);  // a round trip: the post has left before we end
    return 0;
}

struct PROMPTER_SCOPE {
    C_QT_PROMPTER dialogs;
    PROMPTER_SCOPE() { set_prompter(&dialogs); }
    ~PROMPTER_SCOPE() { set_prompter(nullptr); }
};

int agent_session(QCoreApplication& app, bool display) {
    if (!g_words.restart) {
        if (InstanceBus::find_window(AGENT_WINDOW_CLASS)) return hand_over(g_words.stop);
        if (g_words.stop) return 0;
    }
    if (!display) {
        std::fputs("vmkagent: no desktop session (no display) to put the Vellumark icon in\n", stderr);
        return 1;
    }
    std::unique_ptr<C_DRIVER> driver(create_driver());
    if (!driver) return 0;

    S_TRAY_SETTINGS settings;
    C_COMMAND_WINDOW window(driver.get(), &settings);
    InstanceBus bus;
    // A restart queues for the name: the run that failed may hold it for a moment yet.
    const bool owned = bus.own_window(
        AGENT_WINDOW_CLASS,
        [&window](uint32_t message, uint64_t w, int64_t l) { post_window_message(&window, message, w, l); },
        g_words.restart ? InstanceBus::OWN_QUEUED : InstanceBus::OWN_ALONE);
    if (!owned) return hand_over(g_words.stop);  // another agent started at the same moment
    window.set_on_destroy([] { QCoreApplication::exit(0); });
    C_COMMAND_WINDOW::set_options_sheet_hook(
        [&window](QWidget*, S_TRAY_SETTINGS& shown) { return show_tools_and_options(&window, shown); });

    settings.load();
    MakeSureDriverRunning();
    window.find_navigator();
    create_fonts();
    PROMPTER_SCOPE prompts;
    window.start_listening();

    C_TRAY_ICON icon;
    window.set_tray_icon(&icon);
    window.setWindowIcon(agent_icon());
    const bool in_area = icon.create(&window, WM_TRAY_NOTIFY, AGENT_CAPTION, agent_icon(), ID_TRAY_MENU);
    if (icon.menu()) window.adopt_menu(icon.menu());
    // Without a notification area the agent stays usable through its shown window.
    if (!in_area) window.show_with_menu();

    if (g_words.winstart && settings.map_primary_on_startup)
        post_window_message(&window, WM_COMMAND_MESSAGE, ID_TRAY_OPEN_PRIMARY, 0);

    const int code = app.exec();
    icon.remove();
    if (window.help_used()) ShowHelp(nullptr, "VELLUMARK.CHM", 2, 0);
    delete_fonts();
    return code;
}

int run_agent(int argc, char** argv) {
    const bool display = display_available();
    std::unique_ptr<QCoreApplication> app;
    if (display) {
        auto* agent_app = new C_AGENT_APPLICATION(argc, argv);
        agent_app->on_unexpected_error = end_after_unexpected_error;
        // The agent lives from its start to Exit or /STOP: the sheets and message boxes it
        // shows and closes, with its icon held by the notification area, are not its end.
        agent_app->setQuitOnLastWindowClosed(false);
        app.reset(agent_app);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    try {
        return agent_session(*app, display);
    } catch (...) {
        // The message still finds its dialogs while the application lives.
        PROMPTER_SCOPE prompts;
        return unexpected_error();
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_secrets_private();
    if (asks_for_help(argc, argv)) {
        std::fputs(k_help, stdout);
        return 0;
    }
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    g_words = read_agent_words(line);
    name_unknown_agent_words(argc, argv);

    C_SE_SCOPE faults;
    try {
        return run_agent(argc, argv);
    } catch (...) {
        return unexpected_error();
    }
}
