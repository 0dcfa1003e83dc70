// brnock95 told of the end of a session and of a new one by a stand-in login manager on
// a private system bus: only the login manager's own signals count, only sessions of the
// daemon's user count, and only a new session after an ended one dismounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <cstdio>
#include <future>
#include <map>
#include <memory>

#include "drivers/win9x/tests/driver95_fixture.h"
#include "platform/tests/patience.h"
#include "platform/tests/private_bus.h"

namespace {

using namespace vmk_test;

// One row of the login manager's session list: a(susso).
struct S_SESSION_ROW {
    QString id;
    uint uid = 0;
    QString user, seat;
    QDBusObjectPath path;
};

QDBusArgument& operator<<(QDBusArgument& a, const S_SESSION_ROW& r) {
    a.beginStructure();
    a << r.id << r.uid << r.user << r.seat << r.path;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, S_SESSION_ROW& r) {
    a.beginStructure();
    a >> r.id >> r.uid >> r.user >> r.seat >> r.path;
    a.endStructure();
    return a;
}

}  // namespace

Q_DECLARE_METATYPE(S_SESSION_ROW)

namespace {

// The login manager's answers the daemon asks for: its sessions with their users, and each
// session's User property.
class StandInLoginManager : public QDBusVirtualObject {
public:
    std::map<QString, uint> sessions;  // id -> uid

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
        QDBusConnection bus(connection);
        if (m.member() == "ListSessions") {
            QList<S_SESSION_ROW> rows;
            for (const auto& [id, uid] : sessions) rows.append({id, uid, "someone", "seat0", session_path(id)});
            return bus.send(m.createReply(QVariant::fromValue(rows)));
        }
        if (m.member() == "Get" && m.arguments().size() == 2 && m.arguments().at(1).toString() == "User") {
            const QString id = m.path().section('/', -1);
            const auto it = sessions.find(id);
            if (it == sessions.end())
                return bus.send(m.createErrorReply("org.freedesktop.login1.NoSuchSession", id));
            QDBusArgument user;
            user.beginStructure();
            user << it->second << QDBusObjectPath("/org/freedesktop/login1/user/_" + QString::number(it->second));
            user.endStructure();
            return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(user)))));
        }
        return false;
    }
    static QDBusObjectPath session_path(const QString& id) {
        return QDBusObjectPath("/org/freedesktop/login1/session/" + id);
    }
};

// The test's own event loop turns while it waits, so the stand-in can answer the daemon.
bool wait_serving(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + vmk_test::patient(limit);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void serve_for(std::chrono::milliseconds span) {
    wait_serving([] { return false; }, span);
}

void send_session_signal(QDBusConnection& bus, const char* member, const QString& id = "c7") {
    QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", member);
    m << id << QVariant::fromValue(StandInLoginManager::session_path(id));
    ASSERT_TRUE(bus.send(m));
    bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetId"));  // a round trip: the signal is out
}

TEST(SessionHooks, OnlyANewSessionOfTheUserAfterAnEndedOneDismounts) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    int argc = 1;
    char name[] = "driver95_tests";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
    qDBusRegisterMetaType<S_SESSION_ROW>();
    qDBusRegisterMetaType<QList<S_SESSION_ROW>>();

    TempDir dir("hooks95");
    PrivateBus system_bus;
    ASSERT_FALSE(system_bus.address().empty()) << "dbus-daemon did not start";
    ASSERT_EQ(::mkdir((dir.path + "/rt").c_str(), 0700), 0);
    const uint me = ::getuid(), other = ::getuid() + 1;

    {
        QDBusConnection login = QDBusConnection::connectToBus(QString::fromStdString(system_bus.address()), "login");
        QDBusConnection forger = QDBusConnection::connectToBus(QString::fromStdString(system_bus.address()), "forger");
        ASSERT_TRUE(login.isConnected());
        // c1 is the user's session from before the daemon started; c9 another user's.
        StandInLoginManager manager;
        manager.sessions = {{"c1", me}, {"c9", other}, {"c7", me}, {"c8", other}, {"c10", me}};
        ASSERT_TRUE(login.registerVirtualObject("/org/freedesktop/login1", &manager, QDBusConnection::SubPath));
        ASSERT_TRUE(login.registerService("org.freedesktop.login1"));

        Daemon95 daemon(dir.path + "/rt", dir.path + "/drives", {"DBUS_SYSTEM_BUS_ADDRESS=" + system_bus.address()});
        // The daemon asks for the sessions while it starts: answer as it waits.
        auto started = std::async(std::launch::async, [&] { return daemon.start(); });
        wait_serving([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                     std::chrono::seconds(30));
        ASSERT_TRUE(started.get());
        DeviceClient client(daemon.socket());
        const TestVolume v = bootable_volume(dir.path + "/v.vmkv");
        ASSERT_EQ(client.call(VDISK_CMD_MOUNT, bytes_of(mount_record_95(v, 'M'))).status, 0u);
        auto drives = [&] { return client.call(VDISK_CMD_LIST_DRIVES, {}, 11).output; };
        const std::vector<uint8_t> only_m{'M', 0};
        const auto settle = std::chrono::milliseconds(500);

        // Anyone else's signals of the same names are not the login manager's.
        send_session_signal(forger, "SessionRemoved", "c1");
        send_session_signal(forger, "SessionNew", "c7");
        serve_for(settle);
        // Another user's session ending is not ours: a new session of ours after it changes nothing.
        send_session_signal(login, "SessionRemoved", "c9");
        send_session_signal(login, "SessionNew", "c7");
        serve_for(settle);
        EXPECT_EQ(drives(), only_m);

        // Ours ends (known from the list at start); another user's new session is no user change.
        send_session_signal(login, "SessionRemoved", "c1");
        send_session_signal(login, "SessionNew", "c8");
        serve_for(settle);
        EXPECT_EQ(drives(), only_m);

        send_session_signal(login, "SessionNew", "c10");
        EXPECT_TRUE(wait_serving([&] { return drives() == std::vector<uint8_t>{0}; }));
        daemon.stop();
        login.unregisterObject("/org/freedesktop/login1", QDBusConnection::UnregisterTree);
    }
    QDBusConnection::disconnectFromBus("login");
    QDBusConnection::disconnectFromBus("forger");
}

}  // namespace
