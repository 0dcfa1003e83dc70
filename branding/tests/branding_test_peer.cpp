// The other program of the stop-all tests.
//   stop-all          makes the installation record from the machine settings and stops
//                     all programs twice, as a tool may; prints the installed flag
//   monitor LOG       owns the log-off monitor's class; on its close message writes
//                     "monitor closing" to LOG, lingers 600 ms, writes "monitor gone"
//                     and ends
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "branding/installation.h"
#include "engine/driver/driver_client.h"
#include "platform/desktop/instance_bus.h"

namespace {

void note(const std::string& log, const char* line) {
    if (FILE* f = std::fopen(log.c_str(), "a")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 100;
    const std::string mode = argv[1];
    if (mode == "stop-all") {
        C_INSTALLATION installation;
        installation.stop_all_programs();
        installation.stop_all_programs();
        C_INSTALLATION().stop_all_programs();
        std::printf("%d\n", installation.installed);
        return 0;
    }
    if (mode == "monitor" && argc >= 3) {
        const std::string log = argv[2];
        InstanceBus bus;
        const bool owned = bus.own_window(LOGOFF_MONITOR_CLASS, [&](uint32_t message, uint64_t, int64_t) {
            if (message != WM_CLOSE_MESSAGE) return;
            note(log, "monitor closing");
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            note(log, "monitor gone");
            app.exit(0);
        });
        if (!owned) return 3;
        std::printf("ready\n");
        std::fflush(stdout);
        QTimer::singleShot(30000, &app, [&] { app.exit(4); });
        return app.exec();
    }
    return 100;
}
