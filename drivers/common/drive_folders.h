// Drive letters on Linux: letter L is the folder <DrivesRoot>/L. The folder exists only
// while a file system of a unit's disk is mounted there, so nothing written to it can land
// on the host in the clear. Each linked letter keeps the server of its file system: today
// the daemon's own FAT file system in process (drivers/common/fat_drive_server.h) or, for NTFS,
// ntfs-3g run as a child of the daemon.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <sys/types.h>

#include "engine/common/result_codes.h"
#include "engine/driver/device_protocol.h"

enum class DISK_FS { NONE, FAT, NTFS };

// The file system a disk's first sector announces.
DISK_FS detect_disk_fs(const unsigned char* sector0);

// What serves the file system of one drive folder. It names the unit's disk file as the
// source of its mount, which is how a client knows the folder shows that unit.
class C_DRIVE_SERVER {
public:
    virtual ~C_DRIVE_SERVER() = default;
    // Mounts the file system at the folder; true once the folder answers.
    virtual bool start(const std::string& folder) = 0;
    // Flushes and unmounts the folder. A busy folder is 134 unless forced, when it is
    // detached with its files still open.
    virtual VOLUME_ERROR unmount(const std::string& folder, bool force);
    // Called once the folder is unmounted or, when forced, detached with files still open
    // on it: the server writes everything out and ends.
    virtual void finish(bool forced) = 0;
};

// The server of a file system run by a helper program on a disk file (NTFS): null for
// a disk without one it serves.
std::unique_ptr<C_DRIVE_SERVER> make_drive_server(DISK_FS fs, const std::string& disk_file, bool read_only);

// Starts a program as a child of the daemon: standard streams on /dev/null, a clean signal
// mask and default dispositions (the daemon blocks its stop signals, and a helper that
// inherited that could never be told to write out). -1 when it could not start.
pid_t spawn_child(const std::vector<std::string>& args);

class C_DRIVE_FOLDERS {
public:
    // record_file: where the linked mounts are noted (none when empty).
    explicit C_DRIVE_FOLDERS(std::string drives_root, std::string record_file = {})
        : root_(std::move(drives_root)), record_file_(std::move(record_file)) {}
    ~C_DRIVE_FOLDERS();

    const std::string& root() const { return root_; }
    std::string folder(char letter) const { return root_ + "/" + letter; }

    // Makes the drive folder and mounts the disk's file system there, waiting until the
    // folder answers. False, with no folder that takes files left, when the server could
    // not start or the folder never answered.
    bool link(char letter, const std::string& disk_file, DISK_FS fs, bool read_only);
    bool link(char letter, std::unique_ptr<C_DRIVE_SERVER> server);
    // Unmounts the drive folder after flushing it and removes the folder. A folder where a
    // file is open for writing is 134 unless forced, when it is detached; one held only by
    // readers or working folders is detached. 0 when nothing was mounted there.
    VOLUME_ERROR unlink(char letter, bool force);
    // Whether a file system is served at the letter's folder.
    bool linked(char letter);

    // Detaches what a daemon left behind at its start: every mount at or below its own
    // disk folder, and the drive mounts below the drives root that its earlier run noted
    // in the record or whose server is gone. Mounts of other daemons that share the drives
    // root stay. The drive folders of detached mounts are removed (or left read-only).
    static void clean_stale_mounts(const std::string& drives_root, const std::string& disk_folder,
                                   const std::string& record_file);

private:
    void write_record();

    std::string root_;
    std::string record_file_;
    std::mutex lock_;
    std::map<char, std::unique_ptr<C_DRIVE_SERVER>> servers_;  // of each linked letter
};

// Mount points at or below a folder, deepest first, from /proc/self/mountinfo.
// The options ntfs-3g serves an NTFS drive folder with: read-only or not, closed to
// everyone but the user the daemon runs as.
std::string ntfs_mount_options(bool read_only);
std::vector<std::string> mounts_below(const std::string& folder);
// Whether a folder is itself a mount point that answers.
bool is_live_mount(const std::string& folder);
