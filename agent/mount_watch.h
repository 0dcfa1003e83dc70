// Host mounts coming and going, as this process's mount table shows them: the kernel
// marks /proc/self/mountinfo when it changes, and the watch then compares the mount
// points with those it saw last.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

class QSocketNotifier;

class C_MOUNT_WATCH {
public:
    using CHANGE = std::function<void(bool arrived, const std::string& mount_point)>;
    explicit C_MOUNT_WATCH(CHANGE on_change);
    ~C_MOUNT_WATCH();
    C_MOUNT_WATCH(const C_MOUNT_WATCH&) = delete;
    C_MOUNT_WATCH& operator=(const C_MOUNT_WATCH&) = delete;
    bool watching() const { return fd_ >= 0; }

private:
    void changed();
    std::set<std::string> read_mount_points() const;

    CHANGE on_change_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::set<std::string> known_;
};

// The mount points of a mountinfo text, their octal escapes undone.
std::set<std::string> mount_points_of(const std::string& mountinfo);
