// vmkagent as a person meets it on a desktop: the program on a real X server (xvfb-run),
// its icon held by a status-notifier host on a private session bus. The sheets and message
// boxes it shows are closed with the keyboard (xdotool); the agent lives on through them
// until Exit or /STOP.
#include <gtest/gtest.h>

#include <QApplication>

#include <csignal>

#include "agent/agent_messages.h"
#include "agent/command_window.h"
#include "agent/options_sheet.h"
#include "platform/desktop/instance_bus.h"
#include "platform/processes/program_runner.h"
#include "platform/tests/test_util.h"
#include "utilities/vmkopen/tests/open_fixture.h"
#include "platform/tests/outside_tool.h"

namespace {

bool pump_while_waiting(const std::function<bool()>& cond, int timeout_ms = 20000) {
    return vmk_test::eventually(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return cond();
        },
        timeout_ms);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The visible top-level windows titled exactly so, as xdotool finds them.
std::string windows_titled(const std::string& title) {
    return vmk_test::command_output("xdotool search --onlyvisible --name " + quoted("^" + title + "$") +
                                    " 2>/dev/null");
}

// The person presses a key in the window of that title: it gets the keyboard's focus first.
bool press(const std::string& title, const std::string& key) {
    std::string id = windows_titled(title);
    if (const size_t end = id.find('\n'); end != std::string::npos) id.resize(end);
    if (id.empty()) return false;
    return vmk_test::run_quietly("xdotool windowfocus --sync " + id + " key --clearmodifiers " + key) == 0;
}

bool window_shown(const std::string& title) {
    return pump_while_waiting([&] { return !windows_titled(title).empty(); });
}
bool window_gone(const std::string& title) {
    return pump_while_waiting([&] { return windows_titled(title).empty(); });
}

int icons_registered(const std::string& log) {
    const std::string text = vmk_test::read_file(log);
    int count = 0;
    for (size_t at = 0; (at = text.find("registered ", at)) != std::string::npos; ++at) ++count;
    return count;
}

void post_command(unsigned id) { InstanceBus::post(AGENT_WINDOW_CLASS, WM_COMMAND_MESSAGE, id, 0); }

}  // namespace

TEST(AgentLifetime, LivesThroughItsSheetAndMessageBoxesUntilExit) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "runs under xvfb-run";
    if (!vmk_test::have_outside_tool("xdotool")) GTEST_SKIP() << "xdotool needed";
    static int argc = 1;
    static char name[] = "agent_tray_tests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_TRUE(InstanceBus::connected()) << "runs under dbus-run-session";

    vmk_open_test::C_OPEN_WORLD world;
    ASSERT_TRUE(world.start_daemon());
    std::vector<std::string> env = world.environment(false);
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    env.push_back("QT_QPA_PLATFORM=xcb");

    // The desktop's notification area holds the icon.
    const std::string log = world.folder("host.log");
    ProgramRunner host;
    ASSERT_EQ(host.start(STATUS_WATCHER_STUB, {log}), 0);
    ProgramRunner agent;
    ASSERT_EQ(agent.start(VMKAGENT_PATH, {}, {}, &env), 0);
    ASSERT_TRUE(pump_while_waiting([&] { return icons_registered(log) == 1; })) << vmk_test::read_file(log);
    ASSERT_TRUE(InstanceBus::find_window(AGENT_WINDOW_CLASS));

    // Tools and Options, from a second start and from the menu, closed with Escape each
    // time: a closed sheet is not the agent's end, so the next request finds it.
    std::string output;
    EXPECT_EQ(vmk_open_test::run_with({VMKAGENT_PATH}, env, &output), 0) << output;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) post_command(ID_TRAY_OPTIONS);
        ASSERT_TRUE(window_shown(TOOLS_SHEET_CAPTION));
        ASSERT_TRUE(press(TOOLS_SHEET_CAPTION, "Escape"));
        ASSERT_TRUE(window_gone(TOOLS_SHEET_CAPTION));
        EXPECT_FALSE(agent.wait(0));
    }

    // Exit asks first; No keeps the agent, as its next sheet shows.
    post_command(ID_TRAY_EXIT);
    ASSERT_TRUE(window_shown(AGENT_CAPTION));
    ASSERT_TRUE(press(AGENT_CAPTION, "Escape"));
    ASSERT_TRUE(window_gone(AGENT_CAPTION));
    post_command(ID_TRAY_OPTIONS);
    ASSERT_TRUE(window_shown(TOOLS_SHEET_CAPTION));
    ASSERT_TRUE(press(TOOLS_SHEET_CAPTION, "Escape"));
    ASSERT_TRUE(window_gone(TOOLS_SHEET_CAPTION));
    EXPECT_FALSE(agent.wait(0));
    // One icon all along: the same agent, never a new one.
    EXPECT_EQ(icons_registered(log), 1) << vmk_test::read_file(log);

    // Yes ends it, with 0.
    post_command(ID_TRAY_EXIT);
    ASSERT_TRUE(window_shown(AGENT_CAPTION));
    ASSERT_TRUE(press(AGENT_CAPTION, "Return"));
    ASSERT_TRUE(agent.wait(vmk_test::patient_ms(20000)));
    EXPECT_EQ(agent.exit_code(), 0);
    EXPECT_TRUE(pump_while_waiting([] { return !InstanceBus::find_window(AGENT_WINDOW_CLASS); }));

    ::kill(host.pid(), SIGTERM);
    EXPECT_TRUE(host.wait(vmk_test::patient_ms(10000)));
}
