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

#include "platform/processes/person.h"
#include "platform/processes/program_names.h"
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

// The waits for a started program that keep the event loop turning live here, so that a
// program without Qt can start programs without bringing the event loop in.
int ProgramRunner::run_and_wait(const std::string& program_file, const std::vector<std::string>& args,
                                const std::string& folder, int* exit_code) {
    ProgramRunner runner;
    const int rc = runner.start(program_file, args, folder);
    if (rc) return rc;
    // Without an end descriptor the wait would only be a pause; waitpid then waits alone.
    if (runner.end_fd() >= 0) wait_with_messages(k_wait_forever, runner.end_fd());
    runner.wait(-1);
    if (exit_code) *exit_code = runner.exit_code();
    return 0;
}

int run_program(const char* program, const char* command_line, bool wait, const char* folder,
                const PERSON* person) {
    std::vector<std::string> words = split_command_line(command_line ? command_line : "");
    std::string file;
    if (program && *program) {
        file = resolve_program_file(program);
        // A command line that repeats the program's own name carries it as its first word.
        if (!words.empty() && !file.empty() && resolve_program_file(words.front()) == file)
            words.erase(words.begin());
    } else {
        if (words.empty()) return ENOENT;
        file = resolve_program_file(words.front());
        words.erase(words.begin());
    }
    if (file.empty()) return ENOENT;

    ProgramRunner runner;
    std::vector<std::string> environment;
    if (person) {
        runner.set_person(person);
        environment = person_environment(*person);
    }
    const int rc = runner.start(file, words, folder ? folder : "", person ? &environment : nullptr);
    if (rc) return rc;
    if (!wait) return 0;
    // Messages are dispatched for the first 30 seconds; then the wait is without limit.
    if (runner.end_fd() >= 0) wait_with_messages(30000, runner.end_fd());
    runner.wait(-1);
    return runner.exit_code();
}
