// brnocknt: the NT virtual-disk driver as a per-user daemon. It serves the units'
// control sockets, shows each mounted unit's disk in its FUSE folder, and links drive
// folders. It ends, dismounting every unit, on SIGTERM, SIGINT or SIGHUP.
//
// It keeps the runtime's allocator, not the programs' out-of-memory prompt: nobody is there
// to answer one, and ending at once would drop every mount. A request that runs out of
// memory is answered with an error (ENOMEM, insufficient resources) and the daemon goes on.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "drivers/nt/control_server.h"
#include "drivers/common/daemon_folders.h"
#include "drivers/common/daemon_memory.h"
#include "drivers/common/disk_fs.h"
#include "drivers/nt/vdisk_driver.h"
#include "platform/processes/runtime_dir.h"

namespace {

constexpr char USAGE[] =
    "Usage: brnocknt\n"
    "The NT virtual-disk driver of Vellumark as a per-user daemon, normally started by the\n"
    "driver client. It serves the units' control sockets in <runtime folder>/dev, each mounted\n"
    "unit's disk in <runtime folder>/disk and the drive folders below the drives root, and ends,\n"
    "dismounting every volume, on SIGTERM, SIGINT or SIGHUP.\n";

}  // namespace

int main(int argc, char** argv) {
    if (const int end = answer_daemon_arguments(argc, argv, "brnocknt", USAGE); end >= 0) return end;

    std::string runtime;
    if (int e = runtime_dir(&runtime)) {
        std::fprintf(stderr, "brnocknt: the runtime folder cannot be used: %s\n", std::strerror(e));
        return 1;
    }
    const std::string dev = runtime + "/dev";
    const std::string disk = runtime + "/disk";
    const std::string drives = drive_folders_root();
    if (!make_private_dir(dev)) {
        std::fprintf(stderr, "brnocknt: cannot make %s\n", dev.c_str());
        return 1;
    }

    // One daemon per user.
    if (!take_daemon_lock(runtime, "brnocknt")) {
        std::fprintf(stderr, "brnocknt: already running\n");
        return 1;
    }
    // Only now does the process close its /proc entries: until it holds the lock, its starter
    // knows it by what it runs, and a moment when neither shows would look like a daemon that
    // died and have a second one started. Nothing secret is held yet.
    keep_daemon_private();

    C_RUNTIME_TRACES traces(runtime, "brnocknt", "disk");

    sigset_t stop_signals = block_stop_signals();

    // A run of this daemon that died left mounts (noted in the record) and mounts whose
    // server is gone; clear them before answering anyone, so the same drive letters can
    // be used again at once. Other daemons' drives below the same root stay.
    const std::string drives_record = runtime + "/" + LINKED_DRIVES_RECORD;
    C_DRIVE_FOLDERS::clean_stale_mounts(drives, disk, drives_record);
    if (!make_private_dir(disk)) {
        std::fprintf(stderr, "brnocknt: cannot make %s\n", disk.c_str());
        return 1;
    }

    int result = 0;
    {
        C_VDISK_DRIVER driver({disk, drives, "/", drives_record});
        C_DISK_FS<C_VDISK_DRIVER> disk_fs(driver, disk);
        C_CONTROL_SERVER server(driver, dev);
        if (!disk_fs.start()) {
            std::fprintf(stderr, "brnocknt: cannot mount the disk folder %s\n", disk.c_str());
            result = 1;
        } else if (!server.start()) {
            std::fprintf(stderr, "brnocknt: cannot open the control sockets in %s\n", dev.c_str());
            result = 1;
        } else {
            wait_for_stop_signal(stop_signals, [&driver] { return driver.work(); });
        }
        server.stop();
        driver.shutdown();
        disk_fs.stop();
    }
    return result;
}
