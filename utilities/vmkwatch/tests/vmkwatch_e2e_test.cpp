// vmkwatch against the real driver daemon, on a private session bus: access suspended and
// resumed volume by volume, volumes closed by a lock-down, requests reaching the running
// monitor, and the drivers' idle minutes after a mount.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>

#include "engine/common/settings.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/driver/driver_client.h"
#include "platform/desktop/instance_bus.h"
#include "platform/files/file_names.h"
#include "platform/processes/service_supervisor.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/fake_usb_sticks.h"
#include "ui/tests/ui_test_support.h"
#include "utilities/vmkopen/tests/open_fixture.h"
#include "utilities/vmkwatch/activity_monitor.h"
#include "utilities/vmkwatch/suspended_dialog.h"
#include "utilities/vmkwatch/volume_lock.h"
#include "utilities/vmkwatch/watch_settings.h"
#include "platform/tests/private_bus.h"

using namespace vmk_open_test;

namespace {

const char k_alpha[] = "alpha password 1";
const char k_beta[] = "beta password 2";

class VmkwatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        ASSERT_TRUE(InstanceBus::connected()) << "a session bus is needed";
        ::setenv("VELLUMARK_RUNTIME_DIR", world_.folder("runtime").c_str(), 1);
        ::setenv("VELLUMARK_DRIVES_ROOT", world_.drives().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", world_.folder("xdg").c_str(), 1);
        ASSERT_TRUE(world_.start_daemon());
        make_fat_volume(world_.folder("alpha.vmkv"), k_alpha, {{"A.TXT", "alpha's file"}});
        make_fat_volume(world_.folder("beta.vmkv"), k_beta, {{"B.TXT", "beta's file"}});
        open_both();
    }
    // Bounded, so that after a wait that failed the cleanup still ends within ctest's
    // limit and says what it waited for: at most about two minutes here, three more for
    // the daemon.
    void TearDown() override {
        if (monitor_ > 0) {
            std::vector<std::string> argv{VMKWATCH_PATH, "/stop"};
            std::string out;
            const int stopped = run_within(argv, environment(), &out,
                                           cleanup_limit(std::chrono::seconds(30), std::chrono::seconds(60)));
            EXPECT_NE(stopped, -1) << "vmkwatch /stop did not end within its limit; " << out;
            if (!wait_within([&] { return ::waitpid(monitor_, nullptr, WNOHANG) == monitor_; },
                             cleanup_limit(std::chrono::seconds(10), std::chrono::seconds(60)))) {
                ADD_FAILURE() << "the activity monitor (pid " << monitor_
                              << ") did not end on /stop; it is killed. Its threads:" << thread_waits(monitor_);
                ::kill(monitor_, SIGKILL);
                ::waitpid(monitor_, nullptr, 0);
            }
        }
        world_.stop_daemon();
    }

    void open_both() {
        std::string out;
        ASSERT_EQ(world_.run({"/map=" + world_.folder("alpha.vmkv"), "/drive=M", std::string("/password=") + k_alpha,
                              "/silent"},
                             &out),
                  0)
            << out;
        ASSERT_EQ(world_.run({"/map=" + world_.folder("beta.vmkv"), "/drive=N", std::string("/password=") + k_beta,
                              "/silent"},
                             &out),
                  0)
            << out;
        ASSERT_TRUE(is_mount_point(world_.drive('M')) && is_mount_point(world_.drive('N')));
    }

    std::vector<std::string> environment(bool display = true) const {
        std::vector<std::string> env = world_.environment(display);
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
        env.push_back("XDG_CONFIG_HOME=" + world_.folder("xdg"));
        if (const char* sysfs = std::getenv("VELLUMARK_SYSFS_ROOT"))
            env.push_back(std::string("VELLUMARK_SYSFS_ROOT=") + sysfs);
        return env;
    }

    int watch(const std::vector<std::string>& args, bool display = true) {
        std::vector<std::string> argv{VMKWATCH_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_with(argv, environment(display));
    }

    // The monitor runs on in the background.
    // errors: a file for its standard error.
    void start_monitor(const std::vector<std::string>& args, bool display = true, const std::string& errors = "") {
        std::vector<std::string> argv{VMKWATCH_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::vector<std::string> env = environment(display);
        std::vector<char*> a, e;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!errors.empty()) posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT, 0600);
        const int spawned = posix_spawn(&monitor_, VMKWATCH_PATH, &actions, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        ASSERT_TRUE(wait_until([] { return InstanceBus::find_window(ACTIVITY_MONITOR_CLASS); }));
    }

    bool both_gone() const { return !is_mount_point(world_.drive('M')) && !is_mount_point(world_.drive('N')); }

    // After a close by another program: the daemon lets the files go a moment after the
    // drives have gone (114 until then).
    void reopen_both() {
        const std::pair<std::string, std::string> volumes[] = {{"alpha.vmkv", k_alpha}, {"beta.vmkv", k_beta}};
        const char letters[] = {'M', 'N'};
        for (int i = 0; i < 2; ++i) {
            int code = -1;
            std::string out;
            EXPECT_TRUE(wait_until([&] {
                code = world_.run({"/map=" + world_.folder(volumes[i].first), std::string("/drive=") + letters[i],
                                   "/password=" + volumes[i].second, "/silent"},
                                  &out);
                return code != VE_CANNOT_OPEN_FILE;
            }));
            EXPECT_EQ(code, 0) << out;
        }
        ASSERT_TRUE(is_mount_point(world_.drive('M')) && is_mount_point(world_.drive('N')));
    }

    C_OPEN_WORLD world_;
    pid_t monitor_ = -1;
};

}  // namespace

TEST_F(VmkwatchTest, SuspendAndResumeVolumeByVolume) {
    // The drivers saw the volumes just now: they are not idle.
    EXPECT_EQ(count_open_volumes(), 2);
    EXPECT_EQ(driver_idle_minutes(), 0u);

    start_monitor({"/run", "/suspend"});
    ASSERT_TRUE(wait_until([&] { return both_gone(); })) << "the drive folders stay while the volumes are locked";
    EXPECT_EQ(count_open_volumes(), 2);  // locked volumes stay open
    int locked = 0;
    ASSERT_EQ(count_locked_volumes(&locked), VE_SUCCESS);
    EXPECT_EQ(locked, 2);

    C_SUSPENDED_DIALOG::set_status_pause(60000);
    C_RECORDING_PROMPTER prompter;
    QPointer<C_SUSPENDED_DIALOG> dialog = new C_SUSPENDED_DIALOG(nullptr);
    dialog->show();
    EXPECT_EQ(dialog->status_text(), "2 open volumes.");
    EXPECT_TRUE(save_screenshot(dialog, "vmkwatch_suspended"));
    dialog->close();  // the window's close command is ignored
    ASSERT_TRUE(dialog && dialog->isVisible());

    dialog->password_box()->setText(k_alpha);
    dialog->resume();
    EXPECT_EQ(dialog->status_text(), "Additional password required.");
    save_screenshot(dialog, "vmkwatch_suspended_additional");
    EXPECT_TRUE(dialog->password_box()->text().isEmpty());
    EXPECT_TRUE(wait_until([&] { return is_mount_point(world_.drive('M')); }));
    EXPECT_EQ(read_text(world_.drive('M') + "/A.TXT"), "alpha's file");
    EXPECT_FALSE(is_mount_point(world_.drive('N')));

    dialog->password_box()->setText("not a password of these");
    dialog->resume();
    EXPECT_EQ(dialog->status_text(), "Incorrect password.");
    save_screenshot(dialog, "vmkwatch_suspended_incorrect");
    ASSERT_EQ(count_locked_volumes(&locked), VE_SUCCESS);
    EXPECT_EQ(locked, 1);

    dialog->password_box()->setText(k_beta);
    dialog->resume();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    EXPECT_TRUE(wait_until([&] { return is_mount_point(world_.drive('N')); }));
    EXPECT_EQ(read_text(world_.drive('N') + "/B.TXT"), "beta's file");
    EXPECT_EQ(read_text(world_.drive('M') + "/A.TXT"), "alpha's file");
    EXPECT_TRUE(prompter.messages.empty());
}

TEST_F(VmkwatchTest, LockdownClosesAllAndRequestsReachTheRunningMonitor) {
    SettingsStore store(SettingsHive::user);
    ASSERT_EQ(store.write_u32(WATCH_SETTINGS_KEY, "ForceUnmap", 1), 0);

    // A cold start with /lockdown: the settings say close all.
    start_monitor({"/run", "/lockdown"});
    ASSERT_TRUE(wait_until([&] { return count_open_volumes() == 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(both_gone());
    // The monitor of a build tree is not the installed one: it makes nothing start at log-on.
    EXPECT_FALSE(std::filesystem::exists(world_.folder("xdg") + "/autostart/vmkwatch.desktop"));

    // A second start hands /suspend to the running monitor and ends; suspend wins over
    // ForceUnmap: the volumes stay open but locked. (The lock-down's close may still be
    // letting go of the volumes when they show closed.)
    reopen_both();
    EXPECT_EQ(watch({"/suspend"}), 0);
    ASSERT_TRUE(wait_until([&] { return both_gone(); }));
    EXPECT_EQ(count_open_volumes(), 2);

    EXPECT_EQ(watch({"/run"}), 0);  // a monitor runs: nothing to do
    EXPECT_EQ(watch({"/stop"}), 0);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(monitor_, &status, WNOHANG) == monitor_; }));
    monitor_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(InstanceBus::find_window(ACTIVITY_MONITOR_CLASS));
}

// Starts that meet (the monitor an open starts and the log-on's, or more): one becomes the
// monitor, and every other hands its request to it and answers 0, as a start that found it
// running does. A lock-down among them reaches the monitor, whichever start that is.
TEST_F(VmkwatchTest, StartsAtTheSameMomentLeaveOneMonitorThatGetsEveryRequest) {
    SettingsStore store(SettingsHive::user);
    ASSERT_EQ(store.write_u32(WATCH_SETTINGS_KEY, "ForceUnmap", 1), 0);
    const std::vector<std::vector<std::string>> starts = {{"/run"}, {"/run"}, {"/run"}, {"/run"}, {"/run", "/lockdown"}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::vector<std::string> env = environment();
        std::vector<char*> e;
        for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        std::map<pid_t, int> running;  // each start's pid, by its place in starts
        for (size_t i = 0; i < starts.size(); ++i) {
            std::vector<char*> a{const_cast<char*>(VMKWATCH_PATH)};
            for (const std::string& arg : starts[i]) a.push_back(const_cast<char*>(arg.c_str()));
            a.push_back(nullptr);
            pid_t pid = -1;
            ASSERT_EQ(posix_spawn(&pid, VMKWATCH_PATH, nullptr, nullptr, a.data(), e.data()), 0);
            running[pid] = static_cast<int>(i);
        }
        // All but the monitor end, each with 0.
        std::string codes;
        const bool one_left = wait_until(
            [&] {
                for (auto it = running.begin(); it != running.end();) {
                    int status = 0;
                    if (::waitpid(it->first, &status, WNOHANG) != it->first) {
                        ++it;
                        continue;
                    }
                    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    EXPECT_EQ(code, 0) << "start " << it->second << " of those at once";
                    codes += std::to_string(code) + " ";
                    it = running.erase(it);
                }
                return running.size() <= 1;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(one_left) << running.size() << " starts still run; ended with " << codes;
        ASSERT_EQ(running.size(), 1u) << "no monitor runs; the starts ended with " << codes;
        monitor_ = running.begin()->first;
        EXPECT_TRUE(InstanceBus::find_window(ACTIVITY_MONITOR_CLASS));
        ASSERT_TRUE(wait_until([&] { return count_open_volumes() == 0; }, std::chrono::seconds(30)))
            << "the lock-down did not reach the monitor";
        reopen_both();
        EXPECT_EQ(watch({"/stop"}), 0);
        int status = -1;
        ASSERT_TRUE(wait_until([&] { return ::waitpid(monitor_, &status, WNOHANG) == monitor_; }));
        monitor_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(VmkwatchTest, SuspendWithoutADisplayClosesTheVolumesInstead) {
    // Nobody could give the passwords back: locked volumes would stay locked until closed
    // by force. They are closed, and open again with their passwords.
    const std::string errors = world_.folder("vmkwatch.err");
    start_monitor({"/suspend"}, false, errors);
    ASSERT_TRUE(wait_until([&] { return count_open_volumes() == 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(both_gone());
    EXPECT_NE(read_text(errors).find(std::string("vmkwatch: ") + SUSPEND_WITHOUT_DISPLAY_TEXT + "\n"),
              std::string::npos)
        << read_text(errors);
    int locked = -1;
    ASSERT_EQ(count_locked_volumes(&locked), VE_SUCCESS);
    EXPECT_EQ(locked, 0);
    reopen_both();

    // The same for requests handed to the running monitor, a lock-down that says suspend
    // among them; it ends as usual with /stop.
    for (const char* request : {"/suspend", "/lockdown"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(watch({request}, false), 0);
        ASSERT_TRUE(wait_until([&] { return count_open_volumes() == 0; }, std::chrono::seconds(60)));
        ASSERT_EQ(count_locked_volumes(&locked), VE_SUCCESS);
        EXPECT_EQ(locked, 0);
        reopen_both();
    }
    EXPECT_EQ(watch({"/stop"}, false), 0);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(monitor_, &status, WNOHANG) == monitor_; }));
    monitor_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(is_mount_point(world_.drive('M')) && is_mount_point(world_.drive('N')));
}

TEST_F(VmkwatchTest, PasswordsReadFromTheSecurityDevice) {
    vmk_test::TestDevices devices;
    vmk_test::test_devices().present_types = {2};
    SettingsStore store(SettingsHive::user);
    ASSERT_EQ(store.write_text(k_settings_root, "ExternalSecurityDevice", "2"), 0);
    // The device keeps only alpha's password, found through the serial the open history has.
    char serial[50] = {};
    ASSERT_TRUE(FetchSerialNumberByFilepath(world_.folder("alpha.vmkv").c_str(), serial, sizeof serial));
    vmk_test::test_devices().entries[std::string(serial).substr(0, 8)] = {k_alpha, "alpha", ""};

    start_monitor({"/run", "/suspend"});
    ASSERT_TRUE(wait_until([&] { return both_gone(); })) << "the drive folders stay while the volumes are locked";
    // The monitor's own process has no test devices: the card reader is absent there, and
    // with the session's bus to tell, its suspended dialog sets the choice to DISABLED. The
    // reader of this process is there: it is chosen again once the monitor has looked.
    std::string chosen;
    ASSERT_TRUE(wait_until([&] {
        return store.read_text(k_settings_root, "ExternalSecurityDevice", &chosen) == 0 && chosen == "DISABLED";
    })) << "the monitor's suspended dialog did not set the absent device to DISABLED (the choice is \"" << chosen
        << "\"); the monitor's threads:" << thread_waits(monitor_) << "\nthe driver daemon's threads:"
        << thread_waits(world_.daemon());
    ASSERT_EQ(store.write_text(k_settings_root, "ExternalSecurityDevice", "2"), 0);
    C_RECORDING_PROMPTER prompter;
    QPointer<C_SUSPENDED_DIALOG> dialog = new C_SUSPENDED_DIALOG(nullptr);
    auto* button = dialog->findChild<QWidget*>(QString::number(IDC_SUSPEND_SMARTCARD));
    ASSERT_TRUE(button && !button->isHidden());
    dialog->read_from_device();
    EXPECT_EQ(prompter.messages,
              std::vector<std::string>{"One volume remains suspended. Please enter its\npassword using the keyboard."});
    EXPECT_EQ(dialog->status_text(), "1 open volume.");
    EXPECT_TRUE(wait_until([&] { return is_mount_point(world_.drive('M')); }));
    EXPECT_FALSE(is_mount_point(world_.drive('N')));

    // With both passwords on the device the dialog closes at once.
    FetchSerialNumberByFilepath(world_.folder("beta.vmkv").c_str(), serial, sizeof serial);
    vmk_test::test_devices().entries[std::string(serial).substr(0, 8)] = {k_beta, "beta", ""};
    prompter.messages.clear();
    ASSERT_EQ(store.write_text(k_settings_root, "ExternalSecurityDevice", "2"), 0);
    dialog->read_from_device();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    EXPECT_TRUE(prompter.messages.empty());
    EXPECT_TRUE(wait_until([&] { return is_mount_point(world_.drive('N')); }));
}

TEST_F(VmkwatchTest, PulledStickClosesEveryVolumeOnIt) {
    vmk_test::FakeUsbSticks sticks(VMKFATDRIVE_PATH, world_.folder("usb"));
    const std::string stick = sticks.serve("STICK", 8192);
    ASSERT_FALSE(stick.empty());
    ASSERT_TRUE(sticks.mark(stick, "sdz", "STICK0001", 3));
    std::filesystem::copy_file(world_.folder("alpha.vmkv"), stick + "/one.vmkv");
    std::filesystem::copy_file(world_.folder("beta.vmkv"), stick + "/two.vmkv");
    std::string out;
    ASSERT_EQ(world_.run({"/map=" + stick + "/one.vmkv", "/drive=P", std::string("/password=") + k_alpha, "/silent"},
                         &out),
              0)
        << out;
    ASSERT_EQ(world_.run({"/map=" + stick + "/two.vmkv", "/drive=Q", std::string("/password=") + k_beta, "/silent"},
                         &out),
              0)
        << out;
    ASSERT_EQ(count_open_volumes(), 4);

    start_monitor({"/run"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the watcher has seen the stick by now
    ASSERT_EQ(vmk_test::run_quietly("fusermount3 -u -z '" + stick + "'"), 0);
    // Both volumes on the stick go, not only the first; the others stay.
    EXPECT_TRUE(wait_until([&] { return count_open_volumes() == 2; }, std::chrono::seconds(15)));
    EXPECT_FALSE(is_mount_point(world_.drive('P')));
    EXPECT_FALSE(is_mount_point(world_.drive('Q')));
    EXPECT_EQ(read_text(world_.drive('M') + "/A.TXT"), "alpha's file");
    EXPECT_EQ(read_text(world_.drive('N') + "/B.TXT"), "beta's file");
}

TEST(VmkwatchProgram, HelpAndSessionBus) {
    std::string out;
    EXPECT_EQ(run_with({VMKWATCH_PATH, "--help"}, {"PATH=/usr/bin:/bin"}, &out), 0);
    EXPECT_NE(out.find("/SUSPEND"), std::string::npos);
    // Without a session bus no monitor could be reached or stopped: none starts.
    vmk_test::TempDir dir;
    const std::vector<std::string> env{"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
                                       "VELLUMARK_RUNTIME_DIR=" + dir / "rt", "VELLUMARK_CONFIG_HOME=" + dir / "cfg",
                                       "XDG_CONFIG_HOME=" + dir / "xdg", "HOME=" + dir.path()};
    ::mkdir((dir / "rt").c_str(), 0700);
    // Started hidden, as every open outside a desktop session starts it, it says so only
    // to the system log: that open's standard error stays quiet.
    EXPECT_EQ(run_with({VMKWATCH_PATH, "/run"}, env, &out, 20), 1);
    EXPECT_EQ(out.find("no session bus"), std::string::npos) << out;
    // Asked for its window by a person, it tells them why there is none.
    EXPECT_EQ(run_with({VMKWATCH_PATH}, env, &out, 20), 1);
    EXPECT_NE(out.find("vmkwatch: no session bus"), std::string::npos) << out;

    // The monitor ends with its session bus (the end of the log-on).
    vmk_test::PrivateBus bus;
    ASSERT_TRUE(bus.running()) << bus.why();
    const std::string address = bus.address();
    std::vector<std::string> with_bus = env;
    with_bus.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + address);
    pid_t monitor = -1;
    std::vector<char*> a{const_cast<char*>(VMKWATCH_PATH), const_cast<char*>("/run"), nullptr}, e;
    for (const std::string& s : with_bus) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&monitor, VMKWATCH_PATH, nullptr, nullptr, a.data(), e.data()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(::waitpid(monitor, nullptr, WNOHANG), 0) << "the monitor should run while its bus does";
    bus.end();
    int status = -1;
    const bool ended = wait_until([&] { return ::waitpid(monitor, &status, WNOHANG) == monitor; });
    if (!ended) {
        ::kill(monitor, SIGKILL);
        ::waitpid(monitor, nullptr, 0);
    }
    EXPECT_TRUE(ended);
    // The monitor started the driver daemon for its log-on first of all; it is ended here.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "rt")) {
        if (entry.path().extension() != ".pid") continue;
        const pid_t daemon = std::atoi(read_text(entry.path()).c_str());
        if (daemon <= 0) continue;
        ::kill(daemon, SIGTERM);
        EXPECT_TRUE(wait_until([&] { return ::kill(daemon, 0) != 0; }));
    }
}

// A monitor ends the driver daemon it started for its log-on, never one that another program
// started since (an open after the first daemon died): that one may be mounting a volume.
TEST(VmkwatchProgram, OnlyTheDaemonItStartedIsEndedWithIt) {
    vmk_test::TempDir dir;
    ::mkdir((dir / "rt").c_str(), 0700);
    vmk_test::PrivateBus bus;
    ASSERT_TRUE(bus.running()) << bus.why();
    const std::string address = bus.address();
    const std::vector<std::string> env{"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
                                       "VELLUMARK_RUNTIME_DIR=" + dir / "rt", "VELLUMARK_CONFIG_HOME=" + dir / "cfg",
                                       "VELLUMARK_DRIVES_ROOT=" + dir / "drives", "XDG_CONFIG_HOME=" + dir / "xdg",
                                       "HOME=" + dir.path(), std::string("DBUS_SESSION_BUS_ADDRESS=") + address};
    std::vector<char*> e;
    for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    // The second daemon is on no bus, so that the end of the monitor's bus is no reason for
    // it to end.
    std::vector<char*> no_bus(e.begin(), e.end() - 2);
    no_bus.push_back(nullptr);
    const auto spawn = [&](const char* program, std::vector<char*> args, std::vector<char*>& environment) {
        pid_t pid = -1;
        args.insert(args.begin(), const_cast<char*>(program));
        args.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, program, nullptr, nullptr, args.data(), environment.data()), 0);
        return pid;
    };
    const std::string lock = dir / "rt/brnocknt.lock";
    const pid_t monitor = spawn(VMKWATCH_PATH, {const_cast<char*>("/run")}, e);
    int first = -1;
    ASSERT_TRUE(wait_until([&] { return (first = program_lock_holder(lock)) > 0; }, std::chrono::seconds(20)))
        << "the monitor should start the driver daemon for its log-on";
    // Once the monitor owns its window class it has made the daemon its own.
    const std::string owner_query = std::string("dbus-send --bus=") + address +
                                    " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                    "org.freedesktop.DBus.NameHasOwner string:org.vellumark.VMKMON 2>/dev/null";
    ASSERT_TRUE(wait_until([&] {
        FILE* answer = ::popen(owner_query.c_str(), "r");
        if (!answer) return false;
        char text[512] = {};
        const size_t got = std::fread(text, 1, sizeof text - 1, answer);
        ::pclose(answer);
        return std::string(text, got).find("boolean true") != std::string::npos;
    })) << "the monitor should own its window class";
    ::kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return program_lock_holder(lock) == -1; }));
    // Another program starts a daemon of its own (as an open does after the first died).
    const pid_t second = spawn(BRNOCKNT_PATH, {}, no_bus);
    ASSERT_TRUE(wait_until([&] { return program_lock_holder(lock) == second; }, std::chrono::seconds(20)))
        << "the second daemon should take its lock";
    bus.end();  // the end of the log-on
    int status = -1;
    const bool ended = wait_until([&] { return ::waitpid(monitor, &status, WNOHANG) == monitor; });
    if (!ended) {
        ::kill(monitor, SIGKILL);
        ::waitpid(monitor, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the monitor should end with its session bus";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int second_status = 0;
    const bool survived = ::waitpid(second, &second_status, WNOHANG) == 0;
    EXPECT_TRUE(survived) << "the daemon another program started was stopped (status " << second_status << ")";
    if (survived) {
        ::kill(second, SIGTERM);
        EXPECT_TRUE(wait_until([&] { return ::waitpid(second, nullptr, WNOHANG) == second; }));
    }
}
