// The NT driver daemon's device set: its units, the driver-wide idle time, and the
// services units share (drive folders, the disk folder, where relative paths resolve).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/common/daemon_memory.h"
#include "drivers/common/drive_folders.h"
#include "drivers/nt/vdisk_unit.h"

struct VDISK_DRIVER_CONFIG {
    std::string disk_folder;  // the FUSE file system showing each mounted unit's disk
    std::string drives_root;  // drive folders <drives_root>/L
    std::string base_dir = "/";  // relative host paths (a UNC form) resolve below it
    std::string drives_record;   // where linked drive mounts are noted (none when empty)
};

class C_VDISK_DRIVER {
public:
    // What the disk folder shows, and the request its large reads are.
    using DISK = C_VDISK_UNIT;
    using REQUEST = VDISK_REQUEST;

    explicit C_VDISK_DRIVER(VDISK_DRIVER_CONFIG config);
    ~C_VDISK_DRIVER();

    // Unit 0 exists from the start.
    C_VDISK_UNIT* unit(unsigned number);
    C_VDISK_UNIT* unit_by_name(const std::string& name);
    std::vector<C_VDISK_UNIT*> units();
    // The lowest free number; the new unit is announced to the listener.
    uint32_t new_unit(bool removable);
    std::function<void(C_VDISK_UNIT*)> on_new_unit;

    void note_activity();
    void unit_mounted(bool mounted);
    uint32_t idle_minutes() const;
    // Changes whenever a request was served (within a second) or a unit mounted or dismounted
    // (work that may have freed memory), and the memory the daemon may hold now.
    S_DAEMON_WORK work() const;

    // Seconds of a steady clock; tests put their own clock here.
    std::function<int64_t()> clock;

    // Set by the disk file system: the kernel's cached pages of a unit's disk written out
    // and dropped, when its drive, lock or mount changes.
    std::function<void(const C_VDISK_UNIT&)> drop_disk_pages;

    C_DRIVE_FOLDERS& drives() { return drives_; }
    const std::string& disk_folder() const { return config_.disk_folder; }
    std::string disk_file(const C_VDISK_UNIT& unit) const { return config_.disk_folder + "/" + unit.name(); }
    int base_dir_fd() const { return base_dir_fd_; }

    // A drive letter is one unit's from its mount to its dismount, whichever client asks.
    // False, claiming nothing, when another unit holds the letter or something is mounted
    // at its folder already (the other daemon's drive, or anyone's).
    bool claim_letter(char letter, const C_VDISK_UNIT* unit);
    void release_letter(const C_VDISK_UNIT* unit);

    // Forced dismount of every unit.
    void shutdown();

private:
    VDISK_DRIVER_CONFIG config_;
    C_DRIVE_FOLDERS drives_;
    int base_dir_fd_ = -1;
    std::mutex lock_;
    std::vector<std::unique_ptr<C_VDISK_UNIT>> units_;
    std::atomic<int64_t> last_activity_{0};  // steady-clock seconds
    std::atomic<int> mounted_units_{0};
    std::atomic<uint64_t> mounts_changed_{0};
    std::mutex letters_lock_;
    std::map<char, const C_VDISK_UNIT*> letters_;  // each claimed letter's unit
};
