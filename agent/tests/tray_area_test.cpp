// The real icon on a real X server (xvfb-run) with a status-notifier host on a private
// session bus: it registers with the tool tip "Vellumark", registers again when the host
// restarts, and stays away after remove; the host's activation opens the primary volume.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>

#include <csignal>

#include "agent/agent_messages.h"
#include "agent/tests/agent_test_support.h"
#include "platform/processes/program_runner.h"
#include "platform/tests/test_util.h"

namespace {

// Qt hands over D-Bus replies and the icon's own signals on this thread, so a plain wait would
// never see them. Each try runs up to 10 ms of events before it asks the condition, and the result
// says whether the condition came true in time.
bool pump_until(const std::function<bool()>& cond, int timeout_ms = 20000) {
    return vmk_test::eventually(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return cond();
        },
        timeout_ms);
}

// With no connection interface() is null, and a failed call yields false, so a broken bus reads as
// no host.
bool host_up() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered("org.kde.StatusNotifierWatcher").value();
}

// Counts the log's lines that hold "registered " and end in the title. A line still without its
// newline is not counted, so one half written by the host cannot match early.
int registrations(const std::string& log, const std::string& title) {
    const std::string text = vmk_test::read_file(log);
    int count = 0;
    for (size_t at = 0; (at = text.find("registered ", at)) != std::string::npos; ++at) {
        const size_t end = text.find('\n', at);
        if (end != std::string::npos && text.compare(end - title.size(), title.size(), title) == 0) ++count;
    }
    return count;
}

}  // namespace

TEST(TrayArea, TheIconRegistersWithTheHostAndAgainAfterItRestarts) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "runs under xvfb-run";
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "runs under dbus-run-session";
    // QApplication keeps references to argc and argv, which must stay valid as long as the
    // application lives.
    static int argc = 1;
    static char name[] = "agent_tray_tests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    vmk_test::TempDir dir;
    const std::string log = dir / "host.log";
    auto host = std::make_unique<ProgramRunner>();
    // An ASSERT in these lambdas leaves only the lambda; the test itself goes on after a failure.
    // Both hosts get the same log path, so the counts below run across restarts.
    auto start_host = [&](bool activate) {
        host = std::make_unique<ProgramRunner>();
        std::vector<std::string> args{log};
        if (activate) args.push_back("activate");
        ASSERT_EQ(host->start(STATUS_WATCHER_STUB, args), 0);
        ASSERT_TRUE(pump_until(host_up));
    };
    auto stop_host = [&] {
        ::kill(host->pid(), SIGTERM);
        ASSERT_TRUE(host->wait(10000));
        // The name has to leave the bus before another host starts, or the next wait for host_up
        // could be satisfied by the old one.
        ASSERT_TRUE(pump_until([] { return !host_up(); }));
    };
    start_host(true);

    C_RECORDING_WINDOW owner;
    C_TRAY_ICON icon;
    ASSERT_TRUE(icon.create(&owner, WM_TRAY_NOTIFY, "Vellumark", agent_icon(), ID_TRAY_MENU));
    EXPECT_TRUE(icon.visible());
    ASSERT_TRUE(pump_until([&] { return registrations(log, "Vellumark") == 1; })) << vmk_test::read_file(log);
    // The host's one activation (a left click) stands for the double click: open the primary.
    ASSERT_TRUE(pump_until([&] { return !owner.got.empty(); }));
    EXPECT_EQ(owner.got[0], (S_POSTED{WM_COMMAND_MESSAGE, ID_TRAY_OPEN_PRIMARY, 0}));

    stop_host();
    start_host(false);
    // Two in all: one with the first host and one with the second, with no call on the icon in
    // between.
    ASSERT_TRUE(pump_until([&] { return registrations(log, "Vellumark") == 2; })) << vmk_test::read_file(log);

    icon.remove();
    stop_host();
    start_host(false);
    // The condition never holds, so this pumps events for the whole timeout and gives an unwanted
    // registration time to show up in the log.
    pump_until([] { return false; }, 2000);
    EXPECT_EQ(registrations(log, "Vellumark"), 2) << vmk_test::read_file(log);
    stop_host();
}
