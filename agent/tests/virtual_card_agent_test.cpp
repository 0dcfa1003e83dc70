// The virtual card's PIN dialog in the agent itself: vmkagent on an X server of the test's
// own, its windows driven with the keyboard (xdotool), the token server on the session's
// bus, the card on a USB stick. Mounts of the machine that are no drive of the list (a
// FUSE folder coming and going) leave the chosen drive chosen: the card's password is
// changed on the stick it lies on.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_messages.h"
#include "agent/options_sheet.h"
#include "agent/smartcard_sheet.h"
#include "engine/card/smart_file.h"
#include "engine/devices/security_device.h"
#include "platform/desktop/instance_bus.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/service_supervisor.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/fake_usb_sticks.h"
#include "tokenserver/tests/in_session.h"

namespace fs = std::filesystem;
using namespace vmk_test;

namespace {

constexpr char k_dialog_caption[] = "Vellumark";
constexpr char k_xdotool[] = "/usr/bin/xdotool";

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The visible top-level windows titled exactly so.
std::string windows_titled(const std::string& title) {
    return command_output(std::string(k_xdotool) + " search --onlyvisible --name " + quoted("^" + title + "$") +
                          " 2>/dev/null");
}
// Every visible window's title, for a failure to say where the agent was.
std::string visible_titles() {
    const std::string xdotool = k_xdotool;
    return command_output("for w in $(" + xdotool + " search --onlyvisible --name . 2>/dev/null); do " + xdotool +
                          " getwindowname $w; done 2>/dev/null");
}

// Shown, and a moment later settled: the keyboard's first place is set as the window maps.
bool window_shown(const std::string& title) {
    if (!eventually([&] { return !windows_titled(title).empty(); }, 30000)) return false;
    ::usleep(static_cast<useconds_t>(patient_ms(500)) * 1000);
    return true;
}

std::string first_line(std::string text) {
    if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
}

// The person presses keys in, or types into, the window: it gets the keyboard's focus first.
bool keys(const std::string& window, const std::string& sequence) {
    return !window.empty() && run_quietly(std::string(k_xdotool) + " windowfocus --sync " + window +
                                          " key --clearmodifiers --delay 60 " + sequence) == 0;
}
bool type(const std::string& window, const std::string& text) {
    return !window.empty() && run_quietly(std::string(k_xdotool) + " windowfocus --sync " + window +
                                          " type --delay 40 " + quoted(text)) == 0;
}

// The window of that title that is not among those already there; empty when none came.
std::string new_window_titled(const std::string& title, const std::string& before) {
    std::string found;
    eventually(
        [&] {
            std::istringstream ids(windows_titled(title));
            for (std::string id; std::getline(ids, id);)
                if (!id.empty() && before.find(id) == std::string::npos) found = id;
            return !found.empty();
        },
        30000);
    return found;
}

}  // namespace

TEST(VirtualCardInTheAgent, OtherMountsLeaveTheChosenDrive) {
    if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    if (!vmk_test::have_outside_tool("xdotool") || !vmk_test::have_outside_tool("Xvfb"))
        GTEST_SKIP() << "xdotool and Xvfb needed";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    DeviceSession session;
    run_in_session("VirtualCardAgent.OtherMountsLeaveTheChosenDrive", session.dir);
}

class VirtualCardAgent : public InSession {};

TEST_F(VirtualCardAgent, OtherMountsLeaveTheChosenDrive) {
    ScopedEnv settings_home("VELLUMARK_CONFIG_HOME", (std::string(std::getenv("HOME")) + "/vconfig").c_str());
    ASSERT_EQ(run_quietly(token_server("/RegServer")), 0);
    // The virtual card is the device, chosen by its number.
    SettingsStore store(SettingsHive::user);
    ASSERT_EQ(store.create_key(k_settings_root), 0);
    ASSERT_EQ(store.write_text(k_settings_root, "ExternalSecurityDevice", std::to_string(DEVICE_VIRTUAL_CARD)), 0);
    FakeUsbSticks sticks(VMKFATDRIVE_PATH, sticks_folder());
    ASSERT_TRUE(card_on_stick(sticks, "old-secret-1", "Travel card"));
    const std::string card = smart_file_path(sticks_folder() + "/stick");
    ASSERT_TRUE(fs::exists(card));
    // The server has found the card (its PIN file logs it in): the PIN dialog opens on the
    // card's drive, as the person's card in use.
    TokenServerClient server;
    ASSERT_TRUE(server.attach());
    int32_t bound = -1;
    ASSERT_TRUE(server.set_device("VirtualSmartcard", "", "", 204, &bound));
    ASSERT_EQ(bound, TOKEN_SUCCESS);
    ASSERT_TRUE(eventually([&] {
        std::string path;
        int32_t result = -1;
        return server.perform_soft_token_login("", &result) && result == TOKEN_SUCCESS &&
               server.virtual_smartcard_filepath(&path) && !path.empty();
    }, 30000)) << "the server did not find the card";

    OwnXServer x_server(std::getenv("HOME"));
    ASSERT_FALSE(x_server.display().empty()) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", x_server.display().c_str());
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    ProgramRunner agent;
    ASSERT_EQ(agent.start(VMKAGENT_PATH, {}), 0);
    ASSERT_TRUE(eventually([] { return InstanceBus::find_window(AGENT_WINDOW_CLASS); }, 30000));
    // The agent answers on the instance bus before its own window maps, and that window has
    // the dialog's title: the dialog is told apart as the window of that title that came after.
    std::string agent_window;
    ASSERT_TRUE(eventually([&] { return !(agent_window = windows_titled(k_dialog_caption)).empty(); }, 30000))
        << "the agent's window did not show; windows: " << visible_titles();

    // Tools and Options, its Options page, the device's Options...: the Smartcard Properties
    // sheet opens at its Virtual Smartcard page, where Change... opens the PIN dialog. Each
    // sheet starts with the keyboard on OK, one step after the page's last control.
    ASSERT_TRUE(InstanceBus::post(AGENT_WINDOW_CLASS, WM_COMMAND_MESSAGE, ID_TRAY_OPTIONS, 0));
    ASSERT_TRUE(window_shown(TOOLS_SHEET_CAPTION)) << visible_titles();
    ASSERT_TRUE(keys(first_line(windows_titled(TOOLS_SHEET_CAPTION)), "ctrl+Tab ctrl+Tab ctrl+Tab shift+Tab space"));
    ASSERT_TRUE(window_shown(SMARTCARD_SHEET_CAPTION)) << visible_titles();
    ASSERT_TRUE(keys(first_line(windows_titled(SMARTCARD_SHEET_CAPTION)), "shift+Tab space"));
    const std::string dialog = new_window_titled(k_dialog_caption, agent_window);
    ASSERT_FALSE(dialog.empty()) << visible_titles();
    ::usleep(static_cast<useconds_t>(patient_ms(500)) * 1000);

    // Another program's FUSE folder comes and goes while the dialog shows.
    const std::string other = sticks.serve("other");
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(sticks.unmount(1), 0);
    // The agent hears of both through its mount watch at once; a moment for it to act.
    ::usleep(static_cast<useconds_t>(patient_ms(1500)) * 1000);

    // The old password, the new one twice, Enter: OK only goes through on the card's drive.
    ASSERT_TRUE(keys(dialog, "Tab"));
    ASSERT_TRUE(type(dialog, "old-secret-1"));
    ASSERT_TRUE(keys(dialog, "Tab"));
    ASSERT_TRUE(type(dialog, "new-secret-2"));
    ASSERT_TRUE(keys(dialog, "Tab"));
    ASSERT_TRUE(type(dialog, "new-secret-2"));
    ASSERT_TRUE(keys(dialog, "Return"));
    const bool changed = eventually(
        [&] {
            C_SMART_FILE reopened;
            return reopened.open(card, "new-secret-2") == SMART_SUCCESS;
        },
        30000);
    EXPECT_TRUE(changed) << "the card's password did not change; windows: " << visible_titles();

    agent.kill();
    agent.wait(patient_ms(10000));
    run_quietly(token_server("/Stop"));
    // The agent started the driver daemon of the session: it goes with the session, also
    // where a person's test cannot look into the daemon's process to find it.
    EXPECT_EQ(stop_daemon_by_lock("brnocknt", patient_ms(10000)), 0);
}
