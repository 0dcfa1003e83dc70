/*
 * Lists removable mounts and reports changes by comparing successive lists. start() opens the
 * mount table and a wake pipe, takes the first list and launches the thread; run() then polls,
 * lists again and passes the differences to the handler. stop() ends the thread through the pipe
 * and must come before the descriptors are closed.
 */
#include "platform/disks/host_drives.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "platform/disks/mount_table.h"

std::vector<S_HOST_DRIVE> host_drives() {
    std::map<std::string, S_HOST_DRIVE> topmost;
    // A later mount at the same point overwrites the earlier one, so a stick hidden under another
    // mount is judged by the mount on top and not listed for its own sake.
    for (const S_MOUNT& m : read_mount_table()) topmost[m.mount_point] = {m.mount_point, m.major, m.minor};
    std::vector<S_HOST_DRIVE> drives;
    for (auto& [point, drive] : topmost)
        if (point != "/" && block_device_is_removable(drive.major, drive.minor)) drives.push_back(drive);
    return drives;  // the map keeps mount-point order
}

struct HostDriveWatcher::IMPL {
    std::thread thread;
    int wake[2] = {-1, -1};
    int table = -1;
    Handler handler;

    // The drives the watch starts from; taken by start() once the table is open, so a
    // drive that goes or comes before the thread first looks is still reported.
    std::vector<S_HOST_DRIVE> known;

    void run() {
        for (;;) {
            // The kernel flags a changed mountinfo with POLLPRI, without the file having to be
            // read.
            pollfd fds[2] = {{table, POLLPRI, 0}, {wake[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, 1000);
            // A time-out or an interrupting signal falls through to a new listing; both revents
            // are then 0, so neither is taken for a stop.
            if (n < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            std::vector<S_HOST_DRIVE> now = host_drives();
            report(known, now);
            known = std::move(now);
        }
    }

    // The device number counts too: if 8:17 at a mount point is replaced by 8:33 between two
    // looks, the handler gets a removal and then an arrival for that same point.
    static bool same(const S_HOST_DRIVE& a, const S_HOST_DRIVE& b) {
        return a.mount_point == b.mount_point && a.major == b.major && a.minor == b.minor;
    }

    void report(const std::vector<S_HOST_DRIVE>& before, const std::vector<S_HOST_DRIVE>& after) {
        for (const S_HOST_DRIVE& d : before)
            if (std::none_of(after.begin(), after.end(), [&](const S_HOST_DRIVE& a) { return same(a, d); }))
                handler(HOST_DRIVE_EVENT::removal, d.mount_point);
        for (const S_HOST_DRIVE& d : after)
            if (std::none_of(before.begin(), before.end(), [&](const S_HOST_DRIVE& b) { return same(b, d); }))
                handler(HOST_DRIVE_EVENT::arrival, d.mount_point);
    }
};

HostDriveWatcher::HostDriveWatcher() : impl_(std::make_unique<IMPL>()) {}

HostDriveWatcher::~HostDriveWatcher() { stop(); }

bool HostDriveWatcher::start(Handler handler) {
    // A second start while the thread exists keeps the first handler and drops the new one.
    if (impl_->thread.joinable()) return true;
    impl_->table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (impl_->table < 0) return false;
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) {
        ::close(impl_->table);
        impl_->table = -1;
        return false;
    }
    impl_->handler = std::move(handler);
    impl_->known = host_drives();
    impl_->thread = std::thread([this] { impl_->run(); });
    return true;
}

void HostDriveWatcher::stop() {
    if (!impl_->thread.joinable()) return;
    const char byte = 0;
    // One byte makes the pipe readable and ends the poll at once; a write interrupted by a signal
    // is repeated, since without the byte the join below would wait on.
    while (::write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The thread still polls these descriptors until it is joined. The handler must not call
    // stop(), as the thread would be joining itself.
    impl_->thread.join();
    for (int& fd : {std::ref(impl_->wake[0]), std::ref(impl_->wake[1]), std::ref(impl_->table)}) {
        ::close(fd);
        fd = -1;
    }
}
