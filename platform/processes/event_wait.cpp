// Waiting while the program's Qt event loop keeps turning, so windows stay painted and
// messages keep arriving during a wait for a started program or a worker.
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <optional>
#include <poll.h>

#include "platform/processes/program_runner.h"

namespace {

bool ready_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

}  // namespace

int wait_with_messages(unsigned milliseconds, int end_fd) {
    const int timeout = milliseconds > 0x7FFFFFFFu ? -1 : static_cast<int>(milliseconds);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        if (end_fd < 0) {
            if (timeout >= 0) poll(nullptr, 0, timeout);
            return 1;
        }
        return ready_within(end_fd, timeout) ? 0 : 1;
    }
    if (end_fd >= 0 && ready_within(end_fd, 0)) return 0;

    QEventLoop loop;
    bool signalled = false, timed_out = false;
    std::optional<QSocketNotifier> notifier;
    if (end_fd >= 0) {
        notifier.emplace(end_fd, QSocketNotifier::Read);
        QObject::connect(&*notifier, &QSocketNotifier::activated, &loop, [&] {
            signalled = true;
            loop.quit();
        });
    }
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    if (timeout >= 0) timer.start(timeout);
    loop.exec();
    // Neither flag set: the application was told to quit, which also ended this loop.
    return timed_out && !signalled ? 1 : 0;
}
