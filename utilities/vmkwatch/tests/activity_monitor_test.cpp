// The activity monitor's decisions with every outside answer injected: the idle tick, lock
// requests, standby, drives that go away, the start-up choice and the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/desktop/shortcuts.h"
#include "platform/files/file_names.h"
#include "platform/processes/program_names.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "utilities/vmkwatch/activity_monitor.h"
#include "utilities/vmkwatch/watch_options.h"
#include "utilities/vmkwatch/watch_settings.h"

using namespace vmk_test;

namespace {

// A world of injected answers that records what the monitor did.
struct S_WORLD {
    // Volumes the monitor is told are open: 0 means none, and the tables pass -1 for a driver that
    // does not answer.
    int open = 2;
    // Idle times are in minutes. 0xFFFFFFFF as the user's time means there is no source to ask,
    // which the monitor must take as idle, leaving the decision to the driver's time.
    uint32_t user_idle = 0;
    uint32_t driver_idle = 0;
    bool dialog = false;
    std::vector<std::string> vmkopen;  // command lines, "wait:" in front when waited for
    int dialogs_made = 0;
    std::vector<std::string> files;
    std::vector<std::string> closed;
    int refreshes = 0;

    // The lambdas hold this world's address, so it must outlive the monitor. They read the fields
    // at call time, so a test can change an answer after the monitor is built.
    S_MONITOR_HOOKS hooks() {
        S_MONITOR_HOOKS h;
        h.open_volumes = [this] { return open; };
        h.user_idle = [this] { return user_idle; };
        h.driver_idle = [this] { return driver_idle; };
        h.start_vmkopen = [this](const char* line, bool wait) { vmkopen.push_back((wait ? "wait:" : "") + std::string(line)); };
        h.suspended_dialog_open = [this] { return dialog; };
        // Opening also flips the answer of suspended_dialog_open, so a monitor that asks again
        // finds the dialog there, as it would in the running program.
        h.open_suspended_dialog = [this] {
            ++dialogs_made;
            dialog = true;
        };
        h.each_volume_file = [this](const std::function<void(const std::string&)>& visit) {
            for (const std::string& f : files) visit(f);
        };
        // Closing is recorded but the file stays in the list, so a later removal in the same test
        // visits the full list again.
        h.close_volume_file = [this](const std::string& f) { closed.push_back(f); };
        h.refresh_suspended_dialog = [this] { ++refreshes; };
        return h;
    }
};

enum ACTION { NONE, CLOSE_ALL, SUSPEND };

// Tells what the monitor did from what the world recorded. A started command wins over a new
// dialog, so a caller that must rule out both happening has to check dialogs_made itself.
ACTION action_of(const S_WORLD& w, int dialogs_before) {
    if (!w.vmkopen.empty()) return CLOSE_ALL;
    if (w.dialogs_made > dialogs_before) return SUSPEND;
    return NONE;
}

}  // namespace

// A tick acts when volumes are open and both idle times have reached idle_time; the limit itself
// counts. With idle_time 10, times of 10 and 10 suspend, while 9 and 50 do nothing. ForceUnmap
// then chooses closing over suspending, and an open dialog holds back a second dialog but not a
// close.
TEST(ActivityMonitor, IdleTick) {
    struct CASE {
        const char* what;
        uint32_t lock_on_idle, force_unmap, idle_time, user, driver;
        int open;
        bool dialog_open;
        ACTION expected;
    } cases[] = {
        {"both idle long enough, suspend", 1, 0, 10, 10, 10, 2, false, SUSPEND},
        {"both idle long enough, close all", 1, 1, 10, 12, 30, 1, false, CLOSE_ALL},
        {"lock on idle off", 0, 0, 10, 50, 50, 2, false, NONE},
        {"user still active", 1, 0, 10, 9, 50, 2, false, NONE},
        {"volumes still in use", 1, 0, 10, 50, 9, 2, false, NONE},
        {"no open volume", 1, 1, 1, 50, 50, 0, false, NONE},
        {"no driver", 1, 1, 1, 50, 50, -1, false, NONE},
        {"dialog already open, suspend", 1, 0, 1, 5, 5, 2, true, NONE},
        {"dialog open, close all still closes", 1, 1, 1, 5, 5, 2, true, CLOSE_ALL},
        {"no idle source: the driver decides", 1, 0, 5, 0xFFFFFFFFu, 5, 1, false, SUSPEND},
        {"no idle source, volumes busy", 1, 0, 5, 0xFFFFFFFFu, 0, 1, false, NONE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        S_WORLD w;
        w.user_idle = c.user;
        w.driver_idle = c.driver;
        w.open = c.open;
        // Set directly rather than through the hook, so dialogs_made stays 0 and a dialog counted
        // afterwards was made by this tick.
        w.dialog = c.dialog_open;
        C_ACTIVITY_MONITOR monitor(w.hooks());
        monitor.settings.lock_on_idle = c.lock_on_idle;
        monitor.settings.force_unmap = c.force_unmap;
        monitor.settings.idle_time = c.idle_time;
        monitor.tick();
        EXPECT_EQ(action_of(w, 0), c.expected);
        if (c.expected == CLOSE_ALL) {
            // Comparing the whole list also shows that the command ran once and was not waited
            // for, since a waited one would carry the "wait:" prefix.
            EXPECT_EQ(w.vmkopen, std::vector<std::string>{VMKOPEN_CLOSE_ALL_SILENT});
        }
    }
}

TEST(ActivityMonitor, LockRequestsAndStandby) {
    struct CASE {
        const char* what;
        bool standby;  // else a lock request with wparam
        // 1 asks for a suspend whatever ForceUnmap says; 0 leaves the choice between closing and
        // suspending to ForceUnmap.
        uint64_t wparam;
        uint32_t force_unmap, lock_on_power;
        int open;
        ACTION expected;
        // Expected for standby's close alone: the volumes must be closed before the machine
        // sleeps, while a lock request need not hold up the monitor.
        bool waited;
        bool no_display = false;  // nobody could answer the Access Suspended dialog
    } cases[] = {
        {"suspend request", false, 1, 0, 0, 1, SUSPEND, false},
        {"suspend request with ForceUnmap still suspends", false, 1, 1, 0, 1, SUSPEND, false},
        {"lockdown request follows ForceUnmap", false, 0, 1, 0, 1, CLOSE_ALL, false},
        {"lockdown request without ForceUnmap suspends", false, 0, 0, 0, 1, SUSPEND, false},
        {"request without open volumes", false, 1, 0, 0, 0, NONE, false},
        {"standby with LockOnPower", true, 0, 0, 1, 3, SUSPEND, false},
        {"standby closes all before sleeping", true, 0, 1, 1, 3, CLOSE_ALL, true},
        {"standby without LockOnPower", true, 0, 1, 0, 3, NONE, false},
        {"standby without open volumes", true, 0, 1, 1, 0, NONE, false},
        // Without a display a suspend would lock volumes no one can unlock: closed instead.
        {"suspend request without a display closes all", false, 1, 0, 0, 2, CLOSE_ALL, false, true},
        {"lockdown request without a display closes all", false, 0, 0, 0, 2, CLOSE_ALL, false, true},
        {"standby without a display closes all before sleeping", true, 0, 0, 1, 2, CLOSE_ALL, true, true},
        {"request without a display and without open volumes", false, 1, 0, 0, 0, NONE, false, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        S_WORLD w;
        w.open = c.open;
        S_MONITOR_HOOKS hooks = w.hooks();
        // Must be set before the monitor is built, as the hooks are handed over in its
        // constructor.
        hooks.can_ask = !c.no_display;
        std::vector<std::string> said;
        hooks.say = [&](const char* text) { said.push_back(text); };
        C_ACTIVITY_MONITOR monitor(hooks);
        monitor.settings.force_unmap = c.force_unmap;
        monitor.settings.lock_on_power = c.lock_on_power;
        if (c.standby)
            monitor.system_sleeping();
        else
            monitor.lockdown_request(c.wparam);
        EXPECT_EQ(action_of(w, 0), c.expected);
        // action_of reports a close first and would hide a dialog opened along with it, so the
        // count is checked on its own.
        EXPECT_EQ(w.dialogs_made, c.expected == SUSPEND ? 1 : 0);
        if (c.expected == CLOSE_ALL) {
            // Stops the test here if nothing was started, before element 0 is read.
            ASSERT_EQ(w.vmkopen.size(), 1u);
            EXPECT_EQ(w.vmkopen[0], (c.waited ? "wait:" : "") + std::string(VMKOPEN_CLOSE_ALL_SILENT));
        }
        // Closing instead of suspending is said; what was asked for is not.
        EXPECT_EQ(said.size(), c.no_display && c.expected == CLOSE_ALL && !c.force_unmap ? 1u : 0u);
    }
}

// A drive can go away by its letter or by its mount folder. Either way the files below it are
// closed, at any depth, and no others.
TEST(ActivityMonitor, RemovedDriveClosesEveryVolumeOnIt) {
    TempDir dir;
    ScopedEnv drives("VELLUMARK_DRIVES_ROOT", (dir / "drives").c_str());
    set_drives_root(dir / "drives");
    const std::string k = drives_root() + "/K";
    S_WORLD w;
    // The list holds near misses: "/media/sticker" begins with "/media/stick" and "KK" with "K". A
    // plain prefix comparison would close them too, so the match has to end at a folder boundary.
    w.files = {"/media/stick/a.vmkv", k + "/one.vmkv", "/media/sticker/b.vmkv", k + "/sub/two.vmkv",
               drives_root() + "/KK/three.vmkv", "/media/stick/c.vmkv"};
    C_ACTIVITY_MONITOR monitor(w.hooks());

    // The lower-case letter must find the folder named with the capital K.
    monitor.drive_letter_removed('k');
    EXPECT_EQ(w.closed, (std::vector<std::string>{k + "/one.vmkv", k + "/sub/two.vmkv"}));
    // Two files were closed but the dialog is refreshed once, after the removal as a whole and not
    // per file.
    EXPECT_EQ(w.refreshes, 1);

    w.closed.clear();
    monitor.host_drive_removed("/media/stick");
    EXPECT_EQ(w.closed, (std::vector<std::string>{"/media/stick/a.vmkv", "/media/stick/c.vmkv"}));

    w.closed.clear();
    // A character that is no drive letter must match no file.
    monitor.drive_letter_removed('?');
    EXPECT_TRUE(w.closed.empty());
    set_drives_root("");
}

// The decision rests on the parsed options and on whether a monitor already runs. A running one
// gets the request posted to it; otherwise this process starts, except for a stop, which has
// nothing to end. Keywords ignore case, and LOCK is enough for a lockdown where SUSPEND must be
// complete.
TEST(ActivityMonitor, StartDecision) {
    struct CASE {
        const char* line;
        bool running;
        WATCH_START expected;
    } cases[] = {
        {"/stop", true, WATCH_START::post_quit},
        {"/stop", false, WATCH_START::exit_quietly},
        {"/sto", true, WATCH_START::post_show},  // STOP needs four letters
        {"/run /suspend", true, WATCH_START::post_lockdown},
        {"/run /suspend", false, WATCH_START::start},
        {"/LOCK", true, WATCH_START::post_lockdown},
        {"/susp", true, WATCH_START::post_show},  // SUSPEND needs all seven letters
        {"/run", true, WATCH_START::nothing},
        {"", true, WATCH_START::post_show},
        {"/window=1234", false, WATCH_START::start},
        {"\"/stop\"", true, WATCH_START::post_show},  // quoted text is no keyword
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(watch_start_decision(parse_watch_options(c.line), c.running), c.expected);
    }
    const S_WATCH_OPTIONS o = parse_watch_options("/RUN /lockdown");
    EXPECT_TRUE(o.run && o.lockdown && !o.suspend && !o.stop);
}

TEST(ActivityMonitor, SettingsAndLogOnStart) {
    TempDir dir;
    ScopedEnv config("VELLUMARK_CONFIG_HOME", (dir / "config").c_str());
    // Loading settings writes the log-on entry below this folder, so it has to be redirected
    // before the first load or the test would write into the real user's autostart folder.
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str());

    S_WATCH_SETTINGS s;
    // Nothing is stored yet, so the values checked next are the defaults.
    load_watch_settings(&s);
    EXPECT_EQ(s.lock_on_power, 0u);
    EXPECT_EQ(s.lock_on_idle, 0u);
    EXPECT_EQ(s.idle_time, 30u);
    EXPECT_EQ(s.force_unmap, 0u);
    // Every load writes the log-on start: the program's quoted path and /run.
    const std::string entry = read_file(watch_autostart_file());
    EXPECT_EQ(watch_autostart_file(), dir / "xdg/autostart/vmkwatch.desktop");
    // Two layers of quoting, in this order: the program's path is quoted as one argument with /run
    // added outside the quotes, then the whole command is escaped as a desktop entry's string
    // value.
    const std::string exec = desktop_exec_argument(installation_directory() + "/vmkwatch") + " /run";
    EXPECT_NE(entry.find("Exec=" + desktop_string_value(exec) + "\n"), std::string::npos) << entry;

    s = {1, 1, 500, 1};
    ASSERT_EQ(save_watch_settings(s), 0);
    // A fresh structure, so the values below can have come from nowhere but the store.
    S_WATCH_SETTINGS back;
    load_watch_settings(&back);
    EXPECT_EQ(back.lock_on_power, 1u);
    EXPECT_EQ(back.idle_time, 500u);
    EXPECT_EQ(back.force_unmap, 1u);

    // A value of the wrong kind cannot be read and leaves the current one.
    SettingsStore store(SettingsHive::user);
    ASSERT_EQ(store.write_text(WATCH_SETTINGS_KEY, "IdleTime", "ten"), 0);
    S_WATCH_SETTINGS kept;
    // 45 is neither the default 30 nor the 500 saved above, so finding it again shows that the
    // load left the field alone.
    kept.idle_time = 45;
    load_watch_settings(&kept);
    EXPECT_EQ(kept.idle_time, 45u);
    // One unreadable value does not end the load: LockOnIdle still arrives as the saved 1, not the
    // default 0.
    EXPECT_EQ(kept.lock_on_idle, 1u);

    // The entry is rewritten at each load: one removed by hand comes back.
    std::filesystem::remove(watch_autostart_file());
    load_watch_settings(&kept);
    EXPECT_TRUE(std::filesystem::exists(watch_autostart_file()));
}
