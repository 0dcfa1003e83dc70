// vmkwatch: the activity monitor. One hidden instance per log-on guards the open volumes:
// after the configured idle time, at standby or on request it closes them all or suspends
// access until their passwords are given again.
#include <syslog.h>

#include <cstdio>
#include <string>

#include <QApplication>
#include <QTimer>

#include "engine/common/command_line.h"
#include "engine/driver/driver_client.h"
#include "platform/desktop/instance_bus.h"
#include "platform/processes/launch_parameters.h"
#include "platform/processes/services.h"
#include "ui/common_ui.h"
#include "ui/out_of_memory_box.h"
#include "ui/ui_session.h"
#include "utilities/vmkwatch/monitor_window.h"
#include "utilities/vmkwatch/volume_lock.h"
#include "utilities/vmkwatch/watch_options.h"
#include "platform/processes/process_privacy.h"

namespace {

constexpr char k_help[] =
    "Usage: vmkwatch [/RUN] [/STOP] [/LOCKDOWN] [/SUSPEND] [/WINDOW=n]\n"
    "Guards open volumes while the user is away: after the idle time, at standby, or on request\n"
    "it closes all volumes or suspends access to them until their passwords are given again.\n"
    "  /RUN       start hidden (as at log-on); a running monitor is left alone\n"
    "  /STOP      end the running monitor\n"
    "  /LOCKDOWN  act now as the settings say (close all, or suspend access)\n"
    "  /SUSPEND   suspend access now\n"
    "  (none)     show the settings window\n"
    "Exit code: 0 (also when another monitor runs: the request is handed to it), or 1 when\n"
    "the monitor's window class cannot be had (there is no session bus).\n";

}  // namespace

int main(int argc, char** argv) {
    keep_secrets_private();
    if (asks_for_help(argc, argv)) {
        std::fputs(k_help, stdout);
        return 0;
    }
    std::string line;
    if (const VOLUME_ERROR bad = join_command_line(argc, argv, &line)) {
        std::fprintf(stderr, "%s\n", failure_line("vmkwatch", bad).c_str());
        return exit_code_for_result(bad);
    }
    name_unknown_keywords("vmkwatch", line,
                          {{"RUN", 3}, {"STOP", 4}, {"LOCKDOWN", 4}, {"SUSPEND", 7}, {"WINDOW", 6}});
    const S_WATCH_OPTIONS options = parse_watch_options(line);
    const uint64_t lock_wparam = options.suspend ? 1 : 0;

    // Started hidden, by an open or at log-on, the monitor writes to the system log: the
    // standard error it inherits belongs to the program that started it.
    if (options.run) {
        openlog("vmkwatch", LOG_PID, LOG_USER);
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            syslog(LOG_INFO, "%s", text.toLocal8Bit().constData());
        });
    }
    // The bus needs an event loop's application before anything is posted or owned.
    const bool display = display_available();
    if (!display) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // Memory running out asks the person at the display (Retry or Cancel), as every program
    // with windows does; without a display the unattended answer stays.
    struct S_OUT_OF_MEMORY_BOX {
        const bool installed;
        ~S_OUT_OF_MEMORY_BOX() {
            if (installed) remove_out_of_memory_box();
        }
    } out_of_memory_box{display};
    if (display) install_out_of_memory_box();
    // One monitor per log-on is found, asked and stopped on the session bus; without one it
    // could be none of that, and copies started after every mount would pile up.
    if (!InstanceBus::connected()) {
        // Started by an open outside a desktop session, there is simply nothing to guard
        // with: the open went well, so its standard error stays quiet.
        constexpr char why[] = "no session bus: the activity monitor cannot be reached, so it does not start";
        if (options.run)
            syslog(LOG_INFO, "%s", why);
        else
            std::fprintf(stderr, "vmkwatch: %s\n", why);
        return 1;
    }
    // The driver is made ready for the log-on. One this run started is ended with it (with
    // the session bus, or at once for a run that only hands a request on) while it holds no
    // volume, so a monitor started as a session ends leaves no daemon behind.
    // A stop only hands the request on: it starts no driver (the stop of every program
    // before an uninstall must leave none behind).
    // Only the very daemon this run started is ended, and only when it is known to hold no
    // volume: one that cannot be asked (-1) may hold the person's open volumes, and one started
    // since by another program is that program's.
    const bool driver_was_running = IsVKDriverRunning() != 0;
    if (!options.stop) MakeSureDriverRunning();
    struct S_DRIVER_GUARD {
        int started_pid;
        ~S_DRIVER_GUARD() {
            if (started_pid > 0 && count_open_volumes() == 0)
                stop_service_process(DRIVER_SERVICE_NAME, started_pid);
        }
    } driver_guard{driver_was_running ? 0 : service_process(DRIVER_SERVICE_NAME)};

    // What a start does while another monitor runs: its request goes to that one. A post is
    // queued, not sent: the round trip after it has it leave before the run ends, or a /stop
    // could end with 0 and stop nothing. False when this start is to become the monitor.
    const auto hand_over = [&](WATCH_START decision) {
        uint32_t message = 0;
        uint64_t wparam = 0;
        switch (decision) {
        case WATCH_START::post_quit: message = WM_VMKMON_QUIT; break;
        case WATCH_START::post_lockdown:
            message = WM_VMKMON_LOCKDOWN;
            wparam = lock_wparam;
            break;
        case WATCH_START::post_show: message = WM_VMKMON_SHOW; break;
        case WATCH_START::nothing:
        case WATCH_START::exit_quietly: return true;
        case WATCH_START::start: return false;
        }
        InstanceBus::post(ACTIVITY_MONITOR_CLASS, message, wparam, 0);
        InstanceBus::find_window(ACTIVITY_MONITOR_CLASS);
        return true;
    };
    if (hand_over(watch_start_decision(options, InstanceBus::find_window(ACTIVITY_MONITOR_CLASS)))) return 0;

    // A hand-over block meant for this program carries nothing it uses.
    char handed[LAUNCH_BLOCK_SIZE] = {};
    VMKRunCommandLineParameters(handed, sizeof handed);
    create_fonts();
    int code = 0;
    {
        S_MONITOR_HOOKS hooks = real_monitor_hooks();
        hooks.can_ask = display;
        const bool to_log = options.run;
        hooks.say = [to_log](const char* text) {
            if (to_log)
                syslog(LOG_NOTICE, "%s", text);
            else
                std::fprintf(stderr, "vmkwatch: %s\n", text);
        };
        C_MONITOR_WINDOW window(options.run, std::move(hooks));
        if (!window.own_class()) {
            // Another monitor took the class since the look above (the one an open starts
            // and the log-on's start at the same moment): this start is a second one, and
            // hands its request on as such. The driver is that monitor's to keep.
            if (InstanceBus::find_window(ACTIVITY_MONITOR_CLASS) &&
                hand_over(watch_start_decision(options, true))) {
                driver_guard.started_pid = 0;
            } else {
                std::fputs("vmkwatch: the activity monitor's window class VMKMON could not be had on the session "
                           "bus\n",
                           stderr);
                code = 1;
            }
        } else {
            window.start_watches();
            // The end of the session bus is the end of the log-on.
            QTimer bus_check;
            QObject::connect(&bus_check, &QTimer::timeout, [] {
                if (!InstanceBus::connected()) QApplication::quit();
            });
            bus_check.start(1000);
            if (!options.run) window.show();
            if (options.lockdown || options.suspend) window.handle_post(WM_VMKMON_LOCKDOWN, lock_wparam, 0);
            app.exec();
        }
    }
    delete_fonts();
    return code;
}
