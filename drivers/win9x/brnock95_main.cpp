// brnock95: the 9x virtual-disk driver as a per-user daemon. It answers the 9x command
// set on the device socket <RuntimeDir>/dev/BRENNOCK, serves its ten slots, and links
// each mounted volume's drive folder. The end of a session followed by a user change
// (broadcast on the instance bus, or told by the login manager) dismounts everything; the
// system's shutdown closes the volumes; SIGTERM, SIGINT or SIGHUP dismount everything and
// end it.
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "drivers/common/daemon_folders.h"
#include "drivers/common/daemon_memory.h"
#include "drivers/common/disk_fs.h"
#include "drivers/common/socket_server.h"
#include "drivers/win9x/vdisk_driver_95.h"
#include "engine/driver/device_protocol.h"
#include "platform/desktop/instance_bus.h"
#include "platform/desktop/login_manager.h"
#include "platform/processes/runtime_dir.h"

namespace {

constexpr char USAGE[] =
    "Usage: brnock95\n"
    "The 9x virtual-disk driver of Vellumark as a per-user daemon, normally started by the\n"
    "driver client. It serves <runtime folder>/dev/BRENNOCK and the drive folders below the\n"
    "drives root, and ends, dismounting every volume, on SIGTERM, SIGINT or SIGHUP.\n";

}  // namespace

int main(int argc, char** argv) {
    if (const int end = answer_daemon_arguments(argc, argv, "brnock95", USAGE); end >= 0) return end;

    std::string runtime;
    if (int e = runtime_dir(&runtime)) {
        std::fprintf(stderr, "brnock95: the runtime folder cannot be used: %s (result 1)\n", std::strerror(e));
        return 1;
    }
    const std::string dev = runtime + "/dev";
    const std::string disk = runtime + "/" + VDISK_95_DISK_FOLDER;
    const std::string drives = drive_folders_root();
    if (!make_private_dir(dev)) {
        std::fprintf(stderr, "brnock95: cannot make %s (result 1)\n", dev.c_str());
        return 1;
    }
    if (!take_daemon_lock(runtime, "brnock95")) {
        std::fprintf(stderr, "brnock95: already running (result 1)\n");
        return 1;
    }
    // Only now does the process close its /proc entries: until it holds the lock, its starter
    // knows it by what it runs, and a moment when neither shows would look like a daemon that
    // died and have a second one started. Nothing secret is held yet.
    keep_daemon_private();
    C_RUNTIME_TRACES traces(runtime, "brnock95", "disk95");

    sigset_t stop_signals = block_stop_signals();

    // Only this daemon's own leftovers go: the NT daemon's drives below the same root stay.
    const std::string drives_record = runtime + "/" + LINKED_DRIVES_RECORD_95;
    C_DRIVE_FOLDERS::clean_stale_mounts(drives, disk, drives_record);
    if (!make_private_dir(disk)) {
        std::fprintf(stderr, "brnock95: cannot make %s (result 1)\n", disk.c_str());
        return 1;
    }

    QCoreApplication app(argc, argv);
    int result = 0;
    {
        C_VDISK_DRIVER_95 driver({drives, disk, drives_record});
        C_DISK_FS<C_VDISK_DRIVER_95> disk_fs(driver, disk);
        if (!disk_fs.start()) {
            std::fprintf(stderr, "brnock95: cannot mount the disk folder %s (result 1)\n", disk.c_str());
            return 1;
        }
        // The session hooks listen before anyone can mount.
        InstanceBus bus;
        bus.listen(END_SESSION_MESSAGE, [&driver](uint64_t, int64_t) { driver.end_session(); });
        bus.listen(USER_CHANGED_MESSAGE, [&driver](uint64_t, int64_t) { driver.user_changed(); });
        // The login manager's signals become the same broadcasts, for every program; the
        // driver acts on them at once, whether or not a session bus carries them.
        LoginManagerWatch login;
        login.on_session_removed = [&driver] {
            driver.end_session();
            InstanceBus::broadcast(END_SESSION_MESSAGE, 1, 0);
        };
        login.on_session_new = [&driver] {
            driver.user_changed();
            InstanceBus::broadcast(USER_CHANGED_MESSAGE, 0, 0);
        };
        login.on_prepare_for_shutdown = [&driver](bool starting) {
            if (starting) driver.system_shutdown();
        };
        login.start();

        C_SOCKET_SERVER server(dev, VDISK_REQUEST_HEAD + VDISK_MAX_INPUT);
        const bool serving = server.add_device(VDISK_95_DEVICE, [&driver](const unsigned char* packet, size_t length,
                                                                          bool truncated) {
            return answer_95_request(driver, packet, length, truncated);
        }) && server.start();
        if (!serving) {
            std::fprintf(stderr, "brnock95: cannot open the device socket in %s (result 1)\n", dev.c_str());
            result = 1;
        } else {
            std::thread waiter([&stop_signals, &app, &driver] {
                wait_for_stop_signal(stop_signals, [&driver] { return driver.work(); });
                QMetaObject::invokeMethod(
                    &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
            });
            app.exec();
            waiter.join();
        }
        server.stop();
        driver.shutdown();
        disk_fs.stop();
    }
    return result;
}
