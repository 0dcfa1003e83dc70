/*
 * Keeps the mount table open and turns each change the kernel signals into arrival and removal
 * callbacks. changed() rereads the table, replaces the remembered set and reports the differences,
 * so a second mount on a point already listed reports nothing.
 */
#include "agent/mount_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <sstream>

std::set<std::string> mount_points_of(const std::string& mountinfo) {
    std::set<std::string> points;
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        std::string plain;
        for (size_t i = 0; i < point.size(); ++i) {
            // A backslash and three octal digits stand for one byte: "\040" gives 0 * 64 + 4 * 8 +
            // 0 = 32, a space. A first digit of at most 3 keeps the value within 255.
            if (point[i] == '\\' && i + 3 < point.size() && point[i + 1] >= '0' && point[i + 1] <= '3' &&
                point[i + 2] >= '0' && point[i + 2] <= '7' && point[i + 3] >= '0' && point[i + 3] <= '7') {
                plain += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
                i += 3;
            } else {
                plain += point[i];
            }
        }
        points.insert(plain);
    }
    return points;
}

C_MOUNT_WATCH::C_MOUNT_WATCH(CHANGE on_change) : on_change_(std::move(on_change)) {
    fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    known_ = read_mount_points();
    // The kernel signals a change as an exceptional condition; the file is readable at all times.
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Exception);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { changed(); });
}

C_MOUNT_WATCH::~C_MOUNT_WATCH() {
    // The notifier goes before the descriptor it watches is closed.
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
}

std::set<std::string> C_MOUNT_WATCH::read_mount_points() const {
    std::string text;
    char buffer[8192];
    // A failed read returns the old set, so no mount seems to vanish.
    if (::lseek(fd_, 0, SEEK_SET) != 0) return known_;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) return known_;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return mount_points_of(text);
}

void C_MOUNT_WATCH::changed() {
    const std::set<std::string> now = read_mount_points();
    const std::set<std::string> before = std::move(known_);
    known_ = now;
    if (!on_change_) return;
    for (const std::string& p : now)
        if (!before.count(p)) on_change_(true, p);
    for (const std::string& p : before)
        if (!now.count(p)) on_change_(false, p);
}
