// brnock95 told of the end of a session and of a new one by a stand-in login manager on
// a private system bus: only the login manager's own signals count, and only a new
// session after an ended one dismounts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <cstdio>

#include "drivers/win9x/tests/driver95_fixture.h"

namespace {

using namespace vmk_test;

// A bus daemon of its own, ended with the test.
class PrivateBus {
public:
    PrivateBus() {
        FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!p) return;
        char line[512];
        if (std::fgets(line, sizeof line, p)) address_ = std::string(line).substr(0, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
        ::pclose(p);
    }
    ~PrivateBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
};

void send_session_signal(QDBusConnection& bus, const char* member) {
    QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", member);
    m << QString("c7") << QVariant::fromValue(QDBusObjectPath("/org/freedesktop/login1/session/c7"));
    ASSERT_TRUE(bus.send(m));
    bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetId"));  // a round trip: the signal is out
}

TEST(SessionHooks, NewSessionAfterAnEndedOneDismountsEverything) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    TempDir dir("hooks95");
    PrivateBus system_bus;
    ASSERT_FALSE(system_bus.address().empty()) << "dbus-daemon did not start";
    ASSERT_EQ(::mkdir((dir.path + "/rt").c_str(), 0700), 0);

    Daemon95 daemon(dir.path + "/rt", dir.path + "/drives", {"DBUS_SYSTEM_BUS_ADDRESS=" + system_bus.address()});
    ASSERT_TRUE(daemon.start());
    const std::string socket = daemon.socket();
    DeviceClient client(socket);
    const TestVolume v = bootable_volume(dir.path + "/v.vmkv");
    ASSERT_EQ(client.call(VDISK_CMD_MOUNT, bytes_of(mount_record_95(v, 'M'))).status, 0u);
    auto drives = [&] { return client.call(VDISK_CMD_LIST_DRIVES, {}, 11).output; };
    const std::vector<uint8_t> only_m{'M', 0};

    {
        QDBusConnection login = QDBusConnection::connectToBus(QString::fromStdString(system_bus.address()), "login");
        QDBusConnection forger = QDBusConnection::connectToBus(QString::fromStdString(system_bus.address()), "forger");
        ASSERT_TRUE(login.isConnected());
        ASSERT_TRUE(login.registerService("org.freedesktop.login1"));

        // Anyone else's signals of the same names are not the login manager's.
        send_session_signal(forger, "SessionRemoved");
        send_session_signal(forger, "SessionNew");
        // A new session without an ended one is no user change.
        send_session_signal(login, "SessionNew");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(drives(), only_m);

        send_session_signal(login, "SessionRemoved");
        EXPECT_EQ(drives(), only_m);
        send_session_signal(login, "SessionNew");
        EXPECT_TRUE(wait_for([&] { return drives() == std::vector<uint8_t>{0}; }));
    }
    QDBusConnection::disconnectFromBus("login");
    QDBusConnection::disconnectFromBus("forger");
    daemon.stop();
}

}  // namespace
