// vmkagent run as a program on a private session bus (dbus-run-session), with the real
// driver daemon and volumes opened by vmkopen: one instance, /STOP, the menu over open
// drives, and Close All posted to the running agent.
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QTreeWidget>
#include <QtDBus/QDBusConnection>

#include <filesystem>
#include <sstream>

#include "agent/agent_messages.h"
#include "agent/command_window.h"
#include "agent/options_sheet.h"
#include "agent/tests/agent_test_support.h"
#include "agent/tray_menu.h"
#include "engine/driver/driver_client.h"
#include "platform/desktop/instance_bus.h"
#include "platform/processes/program_runner.h"
#include "utilities/vmkopen/tests/open_fixture.h"

using namespace vmk_open_test;

namespace {

constexpr char k_password[] = "Open Sesame 7";

bool pump_until(const std::function<bool()>& cond, int timeout_ms = 20000) {
    return wait_until(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return cond();
        },
        std::chrono::milliseconds(timeout_ms));
}

class Vmkagent : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "vmkagent_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QApplication(argc, argv);
    }
    void SetUp() override {
        ASSERT_TRUE(InstanceBus::connected()) << "runs under dbus-run-session";
        world_ = std::make_unique<C_OPEN_WORLD>();
    }
    void TearDown() override {
        if (agent_.started() && !agent_.ended()) {
            agent_.kill();
        }
        world_.reset();
    }
    std::vector<std::string> environment() const {
        std::vector<std::string> env = world_->environment(true);
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
        return env;
    }
    int run_agent(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::vector<std::string> argv{VMKAGENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_with(argv, environment(), output, 30);
    }
    // The agent as the running instance; true once it owns its class.
    bool start_agent() {
        const std::vector<std::string> env = environment();
        if (agent_.start(VMKAGENT_PATH, {}, {}, &env) != 0) return false;
        return pump_until([] { return InstanceBus::find_window(AGENT_WINDOW_CLASS); });
    }
    int open(const std::string& file, char letter) {
        return world_->run({"/map=" + file, std::string("/drive=") + letter, std::string("/password=") + k_password,
                            "/silent"},
                           &output_);
    }

    std::unique_ptr<C_OPEN_WORLD> world_;
    ProgramRunner agent_;
    std::string output_;
};

}  // namespace

namespace {

// The argument lists of this user's processes whose parent is pid; ended with SIGTERM when end is set.
std::vector<std::vector<std::string>> children_of(int pid, bool end = true) {
    std::vector<std::vector<std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = read_text(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        if (!(rest >> state >> parent) || parent != pid || state == "Z") continue;  // a zombie has ended
        const std::string raw = read_text(entry.path().string() + "/cmdline");
        std::vector<std::string> args;
        for (size_t at = 0; at < raw.size();) {
            const size_t end = raw.find('\0', at);
            args.push_back(raw.substr(at, end - at));
            at = end == std::string::npos ? raw.size() : end + 1;
        }
        found.push_back(args);
        if (end) ::kill(std::stoi(entry.path().filename().string()), SIGTERM);
    }
    return found;
}

}  // namespace

TEST_F(Vmkagent, ASecondStartBringsUpTheSheetAndStopEndsTheRunningAgent) {
    // This test owns the class, as a running agent would, and records what is posted to it.
    InstanceBus bus;
    std::vector<S_POSTED> posted;
    ASSERT_TRUE(bus.own_window(AGENT_WINDOW_CLASS,
                               [&](uint32_t m, uint64_t w, int64_t l) { posted.push_back({m, w, l}); }));
    EXPECT_EQ(run_agent({}, &output_), 0) << output_;
    ASSERT_TRUE(pump_until([&] { return posted.size() == 1; }));
    EXPECT_EQ(posted[0], (S_POSTED{WM_COMMAND_MESSAGE, ID_TRAY_OPTIONS, 0}));
    EXPECT_EQ(run_agent({"/StOp"}, &output_), 0) << output_;
    ASSERT_TRUE(pump_until([&] { return posted.size() == 2; }));
    EXPECT_EQ(posted[1], (S_POSTED{WM_DESTROY_MESSAGE, 0, 0}));
    bus.release_window();

    // With no agent running, /stop ends at once and posts nothing.
    EXPECT_EQ(run_agent({"/stop"}, &output_), 0) << output_;

    // The real agent: its class is taken, and /StOp ends it with 0.
    ASSERT_TRUE(world_->start_daemon());
    ASSERT_TRUE(start_agent());
    EXPECT_EQ(run_agent({"/StOp"}, &output_), 0) << output_;
    ASSERT_TRUE(agent_.wait(vmk_test::patient_ms(20000)));
    EXPECT_EQ(agent_.exit_code(), 0);
    EXPECT_FALSE(InstanceBus::find_window(AGENT_WINDOW_CLASS));
}

TEST_F(Vmkagent, AnswersHelpAndSaysWhyWithoutADisplay) {
    EXPECT_EQ(run_agent({"--help"}, &output_), 0);
    EXPECT_NE(output_.find("/WINSTART"), std::string::npos);
    std::vector<std::string> env;
    for (const std::string& e : environment())
        if (e.rfind("QT_QPA_PLATFORM=", 0) != 0) env.push_back(e);
    EXPECT_EQ(run_with({VMKAGENT_PATH}, env, &output_, 30), 1);
    EXPECT_NE(output_.find("vmkagent: no desktop session"), std::string::npos) << output_;
}

TEST_F(Vmkagent, MenuListsTheOpenDrivesAndCloseAllClosesThem) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    ASSERT_TRUE(world_->start_daemon());
    const std::string e_file = world_->folder("Work Files.vmkv");
    const std::string g_file = world_->folder("games.vmkv");
    make_fat_volume(e_file, k_password, {{"a.txt", "a\n"}});
    make_fat_volume(g_file, k_password, {{"b.txt", "b\n"}});

    // The real driver client, as the agent makes it, in this process.
    ::setenv("VELLUMARK_RUNTIME_DIR", (world_->folder("runtime")).c_str(), 1);
    ::setenv("VELLUMARK_DRIVES_ROOT", world_->drives().c_str(), 1);
    std::unique_ptr<C_DRIVER> driver(create_driver());
    ASSERT_TRUE(driver && driver->present());
    S_TRAY_SETTINGS settings;
    C_COMMAND_WINDOW window(driver.get(), &settings);
    QMenu menu;
    fill_tray_menu(&menu, &window);
    window.adopt_menu(&menu);

    // The driver's and the devices' broadcasts reach the windows that asked for them.
    C_RECORDING_WINDOW changes, events;
    window.device_change_list().add(&changes);
    window.device_event_list().add(&events);
    window.start_listening();
    ASSERT_TRUE(InstanceBus::broadcast(DEVICE_CHANGE_MESSAGE, DBT_DEVICEARRIVAL, 1 << 6));
    ASSERT_TRUE(InstanceBus::broadcast(DEVICE_EVENTS_MESSAGE, 2, 7));
    // Other programs' mounts (tests side by side) come as host device changes too: look for ours among them.
    const S_POSTED change{WM_DEVICECHANGE_MESSAGE, DBT_DEVICEARRIVAL, 1 << 6};
    const S_POSTED event{InstanceBus::register_message(DEVICE_EVENTS_MESSAGE), 2, 7};
    auto has = [](const std::vector<S_POSTED>& got, const S_POSTED& p) {
        return std::count(got.begin(), got.end(), p) == 1;
    };
    EXPECT_TRUE(pump_until([&] { return has(changes.got, change) && has(events.got, event); }));
    EXPECT_EQ(events.got.size(), 1u);

    window.prepare_menu(&menu);
    for (unsigned id : {ID_TRAY_CLOSE_VOLUME, ID_TRAY_CLOSE_ALL, ID_TRAY_SUSPEND, ID_TRAY_EXPLORE})
        EXPECT_FALSE(menu_item(&menu, id)->isEnabled()) << id;
    EXPECT_TRUE(menu_item(&menu, ID_TRAY_EXPLORE)->menu()->actions().isEmpty());

    ASSERT_EQ(open(e_file, 'E'), 0) << output_;
    ASSERT_EQ(open(g_file, 'G'), 0) << output_;
    window.prepare_menu(&menu);
    for (unsigned id : {ID_TRAY_CLOSE_VOLUME, ID_TRAY_CLOSE_ALL, ID_TRAY_SUSPEND, ID_TRAY_EXPLORE})
        EXPECT_TRUE(menu_item(&menu, id)->isEnabled()) << id;
    QStringList items;
    for (QAction* a : menu_item(&menu, ID_TRAY_EXPLORE)->menu()->actions())
        items << a->objectName() + "=" + a->text();
    EXPECT_EQ(items.join("|"), "5000=E:  work files.vmkv|5001=G:  games.vmkv");

    // Close All posted to the running agent: it starts vmkopen, which closes both.
    ASSERT_TRUE(start_agent());
    ASSERT_TRUE(InstanceBus::post(AGENT_WINDOW_CLASS, WM_COMMAND_MESSAGE, ID_TRAY_CLOSE_ALL, 0));
    char letters[33] = {};
    EXPECT_TRUE(wait_until(
        [&] { return driver->list_drives(letters, sizeof letters) == VE_SUCCESS && !letters[0]; },
        std::chrono::seconds(30)))
        << letters;
    EXPECT_EQ(world_->mounted_drives(), 0);
    // The vmkopen the agent started ends by itself once it has closed both (ended before the
    // driver goes with the test, it would show a message nobody answers).
    EXPECT_TRUE(wait_until([&] { return children_of(agent_.pid(), false).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(run_agent({"/stop"}, &output_), 0);
    ASSERT_TRUE(agent_.wait(vmk_test::patient_ms(20000)));
    EXPECT_EQ(agent_.exit_code(), 0);
}

// The application goes before the program's statics, so that what the sheet's widgets
// loaded (fonts among them) is let go of too.
class C_APP_END : public ::testing::Environment {
public:
    void TearDown() override { delete QCoreApplication::instance(); }
};
[[maybe_unused]] ::testing::Environment* const g_app_end = ::testing::AddGlobalTestEnvironment(new C_APP_END);

// The Open Volumes page, showing, takes in a volume that vmkopen opens meanwhile: the
// driver's broadcast reaches it through the command window.
TEST_F(Vmkagent, OpenVolumesPageRefillsWhenVmkopenOpensAVolume) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    ASSERT_TRUE(world_->start_daemon());
    const std::string file = world_->folder("Work Files.vmkv");
    make_fat_volume(file, k_password, {{"a.txt", "a\n"}});
    ::setenv("VELLUMARK_RUNTIME_DIR", (world_->folder("runtime")).c_str(), 1);
    ::setenv("VELLUMARK_DRIVES_ROOT", world_->drives().c_str(), 1);
    std::unique_ptr<C_DRIVER> driver(create_driver());
    ASSERT_TRUE(driver && driver->present());
    S_TRAY_SETTINGS settings;
    C_COMMAND_WINDOW window(driver.get(), &settings);
    window.start_listening();

    bool acted = false;
    QStringList shown;
    QTimer::singleShot(0, [&] {
        C_PROPERTY_SHEET* sheet = tools_and_options_sheet();
        ASSERT_NE(sheet, nullptr);
        sheet->set_current(1);
        auto* list = sheet->findChild<QTreeWidget*>("1026");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        EXPECT_EQ(open(file, 'E'), 0) << output_;
        pump_until([&] { return list->topLevelItemCount() == 1; });
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            shown << list->topLevelItem(i)->text(0) + " " + list->topLevelItem(i)->text(1);
        acted = true;
        sheet->reject();
    });
    show_tools_and_options(&window, settings);
    EXPECT_TRUE(acted);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith("E: ")) << shown[0].toStdString();
    EXPECT_TRUE(shown[0].endsWith("/Work Files.vmkv")) << shown[0].toStdString();
    EXPECT_EQ(driver->unmount_drive('E', 1), VE_SUCCESS);
}

TEST_F(Vmkagent, WinstartOpensThePrimaryVolumeOnlyWhenSoSet) {
    ASSERT_TRUE(world_->start_daemon());
    const std::string primary = world_->folder("my primary.vmkv");
    make_fat_volume(primary, k_password, {});
    const struct {
        bool winstart;
        uint32_t on_startup;
        bool opens;
    } cases[] = {{true, 1, true}, {true, 0, false}, {false, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.winstart) + " " + std::to_string(c.on_startup));
        SettingsStore user(SettingsHive::user);
        ASSERT_EQ(user.write_text(TRAY_SETTINGS_KEY, "MapPrimaryFilepath", primary), 0);
        ASSERT_EQ(user.write_u32(TRAY_SETTINGS_KEY, "MapPrimaryDrive", 5), 0);
        ASSERT_EQ(user.write_u32(TRAY_SETTINGS_KEY, "MapPrimaryOnStartUp", c.on_startup), 0);
        const std::vector<std::string> env = environment();
        ProgramRunner agent;
        struct ENDER {
            ProgramRunner& p;
            ~ENDER() {
                if (p.started() && !p.ended()) p.kill();
            }
        } ender{agent};
        ASSERT_EQ(agent.start(VMKAGENT_PATH, c.winstart ? std::vector<std::string>{"/winstart"}
                                                         : std::vector<std::string>{},
                               {}, &env),
                  0);
        ASSERT_TRUE(pump_until([] { return InstanceBus::find_window(AGENT_WINDOW_CLASS); }));
        std::vector<std::vector<std::string>> started;
        if (c.opens) {
            // A child seen between its fork and its exec still shows the agent's own command line.
            ASSERT_TRUE(pump_until([&] {
                started = children_of(agent.pid(), false);
                return started.size() == 1 && !started[0].empty() && started[0][0] != VMKAGENT_PATH;
            }));
            children_of(agent.pid());  // ended: the test has no driver for it
            EXPECT_EQ(started[0], (std::vector<std::string>{VMKOPEN_PATH, "/map=" + primary, "/d=E", "/go"}));
        } else {
            pump_until([] { return false; }, 1500);
            EXPECT_TRUE(children_of(agent.pid()).empty());
        }
        EXPECT_EQ(run_agent({"/stop"}, &output_), 0);
        ASSERT_TRUE(agent.wait(vmk_test::patient_ms(20000)));
        EXPECT_EQ(agent.exit_code(), 0);
    }
}
