// The removable drives of the host: mounts whose block device is removable or on USB, in
// mount-point order, never the system drive "/". A watcher reports drives that arrive and
// leave: a change of the mount table wakes it at once, and every second it checks that each
// drive's block device still exists, so a stick pulled before its mount is undone counts
// as gone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct S_HOST_DRIVE {
    std::string mount_point;
    unsigned major = 0;
    unsigned minor = 0;
};

std::vector<S_HOST_DRIVE> host_drives();

enum class HOST_DRIVE_EVENT { arrival, removal };

class HostDriveWatcher {
public:
    using Handler = std::function<void(HOST_DRIVE_EVENT event, const std::string& mount_point)>;

    HostDriveWatcher();
    ~HostDriveWatcher();  // stops
    HostDriveWatcher(const HostDriveWatcher&) = delete;
    HostDriveWatcher& operator=(const HostDriveWatcher&) = delete;

    // The handler runs on the watcher's own thread, for changes after the start. False when
    // the mount table cannot be watched.
    bool start(Handler handler);
    void stop();

private:
    struct IMPL;
    std::unique_ptr<IMPL> impl_;
};
