// Standby and the login manager: a stand-in of the login manager (only what the monitor
// calls) on a private bus that takes the system bus's place. The monitor holds a delay lock
// on sleep while LockOnPower is on, locks before giving it back, takes it again on resume,
// and reads the session's idle hint where there is no X server to ask. A process connects
// to the system bus once, so each case needs a process of its own (as ctest runs them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop/login_manager.h"
#include "platform/desktop/user_idle.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "ui/tests/ui_test_support.h"
#include "utilities/vmkwatch/monitor_window.h"
#include "platform/tests/patience.h"
#include "platform/tests/private_bus.h"

using namespace vmk_test;

class C_FAKE_LOGIN_MANAGER : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    std::atomic<int> inhibits{0};
    std::mutex lock;
    int held_read_end = -1;  // the other end of the last delay lock handed out

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode) {
        if (what != "sleep" || mode != "delay") return QDBusUnixFileDescriptor();
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return QDBusUnixFileDescriptor();
        {
            std::lock_guard<std::mutex> g(lock);
            if (held_read_end >= 0) ::close(held_read_end);
            held_read_end = ends[0];
        }
        QDBusUnixFileDescriptor handed(ends[1]);  // keeps a copy of its own
        ::close(ends[1]);
        ++inhibits;
        return handed;
    }
    QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath("/org/freedesktop/login1/session/_31"); }
};

class C_FAKE_SESSION : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool IdleHint READ idle_hint)
    Q_PROPERTY(qulonglong IdleSinceHint READ idle_since)
public:
    bool idle_hint() const { return idle; }
    qulonglong idle_since() const { return since; }
    std::atomic<bool> idle{false};
    std::atomic<qulonglong> since{0};
};

namespace {

// Whether the holder of the delay lock still holds it: the pipe's write end is open somewhere.
bool lock_still_held(int read_end) {
    pollfd p{read_end, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

void spin_until(const std::function<bool()>& done, int limit_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(vmk_test::patient_ms(limit_ms));
    while (!done() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class StandbyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A private bus in the system bus's place, before anything asks for the system bus.
        bus_ = std::make_unique<vmk_test::PrivateBus>();
        ASSERT_TRUE(bus_->running()) << bus_->why();
        const char* address = bus_->address().c_str();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ensure_test_app();

        thread_.start();
        manager_.moveToThread(&thread_);
        session_.moveToThread(&thread_);
        fake_ = QDBusConnection::connectToBus(QString::fromUtf8(address), "fake-login-manager");
        ASSERT_TRUE(fake_.isConnected());
        ASSERT_TRUE(fake_.registerObject("/org/freedesktop/login1", &manager_, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(fake_.registerObject("/org/freedesktop/login1/session/_31", &session_,
                                         QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(fake_.registerService("org.freedesktop.login1"));
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus("fake-login-manager");
        thread_.quit();
        thread_.wait();
        bus_.reset();
    }

    void send_prepare_for_sleep(bool sleeping) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                         "PrepareForSleep");
        signal << sleeping;
        ASSERT_TRUE(fake_.send(signal));
    }

    // Hooks whose only action is recorded: one open volume, ForceUnmap's close.
    S_MONITOR_HOOKS hooks() {
        S_MONITOR_HOOKS h;
        h.open_volumes = [] { return 1; };
        h.user_idle = [] { return 0u; };
        h.driver_idle = [] { return 0u; };
        h.start_vmkopen = [this](const char* line, bool wait) {
            std::lock_guard<std::mutex> g(manager_.lock);
            actions_.push_back(line);
            waited_ = wait;
            held_at_action_ = manager_.held_read_end >= 0 && lock_still_held(manager_.held_read_end);
        };
        h.each_volume_file = [](const std::function<void(const std::string&)>&) {};
        h.close_volume_file = [](const std::string&) {};
        return h;
    }

    TempDir dir_;
    ScopedEnv config_{"VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str()};
    ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "xdg").c_str()};
    std::unique_ptr<vmk_test::PrivateBus> bus_;
    QThread thread_;
    C_FAKE_LOGIN_MANAGER manager_;
    C_FAKE_SESSION session_;
    QDBusConnection fake_{QString()};
    std::vector<std::string> actions_;
    bool waited_ = false;
    bool held_at_action_ = false;
};

}  // namespace

TEST_F(StandbyTest, LocksBeforeTheDelayLockIsGivenBack) {
    SettingsStore store(SettingsHive::user);
    ASSERT_EQ(store.write_u32(WATCH_SETTINGS_KEY, "LockOnPower", 1), 0);
    ASSERT_EQ(store.write_u32(WATCH_SETTINGS_KEY, "ForceUnmap", 1), 0);
    C_MONITOR_WINDOW window(true, hooks());
    window.start_watches();
    spin_until([&] { return manager_.inhibits == 1; });
    ASSERT_EQ(manager_.inhibits, 1);

    send_prepare_for_sleep(true);
    spin_until([&] { return !actions_.empty(); });
    ASSERT_EQ(actions_, std::vector<std::string>{VMKOPEN_CLOSE_ALL_SILENT});
    EXPECT_TRUE(waited_) << "the close must be over before the system sleeps";
    EXPECT_TRUE(held_at_action_) << "the delay lock was given back before the volumes were closed";
    spin_until([&] { return !lock_still_held(manager_.held_read_end); });
    EXPECT_FALSE(lock_still_held(manager_.held_read_end));

    // Awake again: the lock is taken anew for the next sleep.
    send_prepare_for_sleep(false);
    spin_until([&] { return manager_.inhibits == 2; });
    EXPECT_EQ(manager_.inhibits, 2);
    EXPECT_TRUE(lock_still_held(manager_.held_read_end));

    window.show();
    save_screenshot(&window, "vmkwatch_monitor");

    // Switching LockOnPower off gives it back.
    window.findChild<QCheckBox*>(QString::number(IDC_LOCK_ON_POWER))->setChecked(false);
    window.save_from_controls();
    EXPECT_FALSE(lock_still_held(manager_.held_read_end));
}

TEST_F(StandbyTest, NoDelayLockWithoutLockOnPower) {
    C_MONITOR_WINDOW window(true, hooks());
    window.start_watches();
    spin_until([] { return false; }, 300);
    EXPECT_EQ(manager_.inhibits, 0);
    send_prepare_for_sleep(true);
    spin_until([] { return false; }, 300);
    EXPECT_TRUE(actions_.empty());
}

TEST_F(StandbyTest, SessionIdleHintWithoutAnXServer) {
    const qulonglong now_us = static_cast<qulonglong>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    session_.since = now_us - 7ull * 60 * 1000000 - 5000000;
    session_.idle = true;
    EXPECT_EQ(key_mouse_idle_minutes(), 7u);
    bool idle = false;
    uint64_t since = 0;
    ASSERT_TRUE(LoginManagerWatch::session_idle(&idle, &since));
    EXPECT_TRUE(idle);
    EXPECT_EQ(since, session_.since.load());

    session_.idle = false;  // the hint says active: no idle time, whatever the old stamp
    EXPECT_EQ(key_mouse_idle_minutes(), 0u);

    // Without the login manager the user counts as idle: the drivers' minutes decide.
    ASSERT_TRUE(fake_.unregisterService("org.freedesktop.login1"));
    EXPECT_EQ(key_mouse_idle_minutes(), USER_IDLE_UNKNOWN);
}

TEST_F(StandbyTest, MinutesListKeepsWhatItCannotShow) {
    SettingsStore store(SettingsHive::user);
    struct CASE {
        uint32_t stored, shown, saved;
    } cases[] = {{7, 10, 10}, {30, 30, 30}, {240, 240, 240}, {500, 0, 500}, {0, 1, 1}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(store.write_u32(WATCH_SETTINGS_KEY, "IdleTime", c.stored), 0);
        C_MONITOR_WINDOW window(false, hooks());
        auto* minutes = window.findChild<QComboBox*>(QString::number(IDC_IDLE_MINUTES));
        ASSERT_TRUE(minutes);
        EXPECT_EQ(minutes->currentIndex() < 0 ? 0u : minutes->currentData().toUInt(), c.shown);
        window.save_from_controls();
        uint32_t saved = 0;
        ASSERT_EQ(store.read_u32(WATCH_SETTINGS_KEY, "IdleTime", &saved), 0);
        EXPECT_EQ(saved, c.saved);
    }
}

#include "standby_test.moc"
