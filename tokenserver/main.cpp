// vmkcardsrv: the token server. Without a switch it serves VmkCardSrv on the session bus
// until its last client lets go (or, registered as a service, until it is stopped);
// /RegServer, /Service, /UnregServer register and unregister it, /Stop ends a running one.
#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QtDBus/QDBusConnection>

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>

#include "engine/prompts/prompter.h"
#include "platform/desktop/display.h"
#include "platform/desktop/instance_bus.h"
#include "platform/disks/host_drives.h"
#include "token_server_adaptor.h"
#include "tokenserver/device_events.h"
#include "tokenserver/pin_dialog.h"
#include "tokenserver/pin_remote.h"
#include "tokenserver/registration.h"
#include "tokenserver/server_module.h"
#include "tokenserver/switches.h"
#include "tokenserver/token_server.h"
#include "platform/processes/process_privacy.h"
#include "ui/out_of_memory_box.h"

namespace {

constexpr char k_events_window[] = "_VellumarkDeviceEventsMonitor";
constexpr uint32_t k_close_message = 0x0010;
constexpr uint32_t k_end_session_message = 0x0016;

bool service_mode = false;

void report(const char* text) {
    if (service_mode) {
        ::openlog(TOKEN_SERVER_NAME, LOG_PID, LOG_USER);
        ::syslog(LOG_INFO, "%s", text);
    } else {
        std::printf("%s\n", text);
        std::fflush(stdout);
    }
}

std::string program_path() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "vmkcardsrv";
    path[n] = 0;
    return path;
}

void usage() {
    std::printf(
        "Usage: vmkcardsrv [/RegServer | /Service | /UnregServer | /Stop]\n"
        "The Vellumark token server on the session bus (org.vellumark.VmkCardSrv).\n"
        "  /RegServer    register it, so the session bus starts it for its first client\n"
        "  /Service      register it as a service: it keeps running without clients\n"
        "  /UnregServer  remove every registration\n"
        "  /Stop         end the running server\n"
        "Without a switch it serves until its last client lets go (or, as a service, until\n"
        "it is stopped). Switches may start with - or /, in any case.\n");
}

void stop_running_server() {
    InstanceBus::post(k_events_window, k_close_message, 0, 0);
    // A call that waits for its answer sends the post out before the program ends.
    InstanceBus::find_window(k_events_window);
}

int registration(bool reg, bool as_service) {
    // An installed service is stopped before it is deleted.
    if (::access(systemd_unit_file().c_str(), F_OK) == 0) stop_running_server();
    std::string why;
    const int e = reg ? register_server(program_path(), as_service, &why) : unregister_server(&why);
    if (e) {
        std::fprintf(stderr, "vmkcardsrv: %s: %s (%d)\n", why.c_str(), std::strerror(e), e);
        prompter().message(why, TOKEN_SERVER_NAME, PROMPT_ICON::error);
    }
    return e;
}

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

int serve(int argc, char** argv) {
    bool as_service = false;
    if (!server_registered(&as_service)) {
        std::fprintf(stderr, "vmkcardsrv: not registered; run vmkcardsrv /RegServer first (2)\n");
        return 2;
    }
    service_mode = as_service;
    // The PIN dialog shows on the client's display; without one, on a display that answers
    // in the environment the bus started us with; without that, a login that needs the
    // dialog answers that no display could show it.
    const bool display = display_available();
    std::unique_ptr<QCoreApplication> application =
        display ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    // The server ends with its clients or /Stop, not with the PIN dialog it showed.
    if (display) QApplication::setQuitOnLastWindowClosed(false);
    // With a display, running out of memory asks in a box, as the PIN dialog asks.
    struct OUT_OF_MEMORY_BOX {
        explicit OUT_OF_MEMORY_BOX(bool on) : on_(on) {
            if (on_) install_out_of_memory_box();
        }
        ~OUT_OF_MEMORY_BOX() {
            if (on_) remove_out_of_memory_box();
        }
        bool on_;
    } out_of_memory_box(display);
    // A second start finds the first and ends.
    if (InstanceBus::find_window(k_events_window)) return 0;
    InstanceBus bus;
    if (!bus.own_window(k_events_window, [&](uint32_t message, uint64_t, int64_t) {
            if (message == k_close_message || message == k_end_session_message) app.quit();
        }))
        return 0;

    // The last reference gone ends the server, but not under a PIN dialog a client waits
    // on (quitting would close it, and the login would answer "cancelled" though nobody
    // cancelled), and not once a client has come back meanwhile.
    C_SERVER_MODULE* held = nullptr;
    const auto quit_when_unheld = [&app, &held] {
        QTimer::singleShot(0, &app, [&app, &held] {
            if (held && held->lock_count() == 0 && !held->service_mode() && !pin_dialog_asking()) app.quit();
        });
    };
    C_SERVER_MODULE module(quit_when_unheld);
    held = &module;
    set_pin_dialog_ended_hook(quit_when_unheld);
    module.set_service_mode(service_mode);
    C_TOKEN_SERVER server(&module);
    install_pin_dialog(server);
    new TokenServerAdaptor(&server);
    QDBusConnection connection = QDBusConnection::sessionBus();
    if (!connection.registerObject(TOKEN_SERVER_PATH, &server)) {
        std::fprintf(stderr, "vmkcardsrv: the server object cannot be put on the session bus (1)\n");
        return 1;
    }
    if (!connection.registerService(TOKEN_SERVER_SERVICE)) {
        connection.unregisterObject(TOKEN_SERVER_PATH);
        return 0;
    }

    // SIGTERM (a service's stop), SIGINT and SIGHUP end the server in order.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        QSocketNotifier* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
        struct sigaction action {};
        action.sa_handler = on_signal;
        ::sigemptyset(&action.sa_mask);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
    }
    // The session's end takes the bus away.
    QTimer bus_check;
    QObject::connect(&bus_check, &QTimer::timeout, &app, [&] {
        if (!QDBusConnection::sessionBus().isConnected()) app.quit();
    });
    bus_check.start(1000);

    HostDriveWatcher drives;
    drives.start([&](HOST_DRIVE_EVENT event, const std::string& mount_point) {
        const uint32_t code = event == HOST_DRIVE_EVENT::arrival ? DEVICE_ARRIVAL : DEVICE_REMOVE_COMPLETE;
        QMetaObject::invokeMethod(&app, [code, mount_point] { provider_device_change(code, mount_point); },
                                  Qt::QueuedConnection);
    });

    report("Service started");
    app.exec();
    set_pin_dialog_ended_hook(nullptr);
    drives.stop();
    // The names go before the process, so the next call starts a new server.
    connection.unregisterService(TOKEN_SERVER_SERVICE);
    connection.unregisterObject(TOKEN_SERVER_PATH);
    bus.release_window();
    if (service_mode) report("Service stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    keep_secrets_private();
    // Started by a server to show its PIN dialog on a client's display.
    if (std::getenv(PIN_DIALOG_SOCKET_VARIABLE)) return pin_dialog_process();
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "/?")) {
            usage();
            return 0;
        }
    switch (read_switch(argc, argv)) {
    case SWITCH::stop: {
        QCoreApplication app(argc, argv);
        stop_running_server();
        return 0;
    }
    case SWITCH::unregister:
        return registration(false, false);
    case SWITCH::reg:
        return registration(true, false);
    case SWITCH::service:
        return registration(true, true);
    case SWITCH::none:
        break;
    }
    return serve(argc, argv);
}
