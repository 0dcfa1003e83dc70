// The token server as a desktop meets it: started by the session bus on a real X server
// (xvfb-run), its PIN dialog answered with the keyboard (xdotool), SoftHSM2 as the chosen
// library. The server outlives the dialog it showed, keeps its module and its login for
// the next calls and the next client (the next open), and ends once its clients let go.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/devices/security_device.h"
#include "engine/devices/token_result.h"
#include "engine/devices/token_settings.h"
#include "platform/desktop/token_server_client.h"
#include "engine/header/header.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/patience.h"
#include "platform/tests/stale_display.h"
#include "tokenserver/tests/in_session.h"
#include "utilities/vmkopen/tests/open_fixture.h"
#include "platform/tests/outside_tool.h"

using namespace vmk_test;

namespace {

constexpr char k_pin_user[] = "2468";
constexpr char k_pin_label[] = "vmk desk";

// Answers the PIN dialog once it shows: focus, the PIN, Enter; again while it stays (the
// first keys can come before the dialog has checked the token). Done once no dialog has
// shown for a second: a single search can miss a window that is there while another one
// comes or goes. When nobody could answer within the limit the server is ended, so the
// waiting call fails instead of hanging.
std::string pin_answer_script(uint server_pid) {
    const int limit_s = patient_ms(60000) / 1000;
    return "end=$(( $(date +%s) + " + std::to_string(limit_s) +
           " )); answered=; missed=0\n"
           "while [ \"$(date +%s)\" -lt \"$end\" ]; do\n"
           "  id=$(xdotool search --onlyvisible --name '^Vellumark PIN Login$' 2>/dev/null | head -n 1)\n"
           "  if [ -n \"$id\" ]; then\n"
           "    missed=0\n"
           "    xdotool windowfocus --sync \"$id\" key --clearmodifiers ctrl+a BackSpace type --delay 20 '" +
           std::string(k_pin_user) +
           "'\n"
           "    xdotool key --clearmodifiers Return\n"
           "    answered=1; sleep 2\n"
           "  elif [ -n \"$answered\" ]; then\n"
           "    missed=$((missed + 1)); [ \"$missed\" -ge 5 ] && exit 0; sleep 0.2\n"
           "  else sleep 0.2; fi\n"
           "done\n"
           "kill " + std::to_string(server_pid) + "; exit 1\n";
}

class PinLogin : public InSession {
protected:
    // The server registered, SoftHSM2 its library, the client attached and the token's
    // module chosen as the device.
    static void attach_to_softhsm(TokenServerClient& client) {
        ASSERT_EQ(run_quietly(token_server("/RegServer")), 0);
        C_TOKEN_SETTINGS settings(0);
        settings.load();
        settings.PKCS11Library = SOFTHSM_MODULE;
        ASSERT_EQ(settings.save(), 1);
        ASSERT_TRUE(client.attach());
        std::string identifier = SOFTHSM_MODULE;
        for (char& c : identifier) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        int32_t result = -1;
        ASSERT_TRUE(client.set_device(identifier, SOFTHSM_MODULE, "", 204, &result));
        ASSERT_EQ(result, TOKEN_SUCCESS);
    }
};

}  // namespace

TEST(PinLoginOnServer, TheServerOutlivesItsPinDialogAndKeepsTheLogin) {
    if (!std::filesystem::exists(SOFTHSM_MODULE) || !vmk_test::have_outside_tool("pkcs11-tool"))
        GTEST_SKIP() << "SoftHSM2 and pkcs11-tool needed";
    if (!have_outside_tool("xdotool") || !have_outside_tool("Xvfb"))
        GTEST_SKIP() << "xdotool and Xvfb needed";
    DeviceSession session;
    ASSERT_TRUE(softhsm_token(k_pin_label, k_pin_user));
    run_in_session("PinLogin.TheServerOutlivesItsPinDialogAndKeepsTheLogin", session.dir, "", ON_X_SERVER);
}

TEST_F(PinLogin, TheServerOutlivesItsPinDialogAndKeepsTheLogin) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    TokenServerClient client;
    ASSERT_NO_FATAL_FAILURE(attach_to_softhsm(client));
    int32_t result = -1;
    const uint server = token_server_pid();
    ASSERT_NE(server, 0u);

    // A login without a PIN: the server asks in its dialog, and the person answers.
    ProgramRunner person;
    ASSERT_EQ(person.start("/bin/sh", {"-c", pin_answer_script(server)}), 0);
    ASSERT_TRUE(client.login("", &result));
    EXPECT_EQ(result, TOKEN_SUCCESS);
    ASSERT_TRUE(person.wait(patient_ms(90000)));
    EXPECT_EQ(person.exit_code(), 0);

    // The same server, its module bound and its login held: no dialog for what follows.
    EXPECT_EQ(token_server_pid(), server);
    ASSERT_TRUE(client.perform_soft_token_login("", &result));
    EXPECT_EQ(result, TOKEN_SUCCESS);
    std::string label;
    ASSERT_TRUE(client.smartcard_label(&label));
    EXPECT_EQ(label.substr(0, std::strlen(k_pin_label)), k_pin_label);
    ASSERT_TRUE(client.write_token_entry("Vellumark-ABCDEFGH", "kept password", "a.vmkv", "desk", "ABCDEFGH",
                                         &result));
    EXPECT_EQ(result, TOKEN_SUCCESS);

    // The next client, as the next open of a volume on the card, finds the login too.
    {
        TokenServerClient next;
        ASSERT_TRUE(next.attach());
        ASSERT_TRUE(next.perform_soft_token_login("", &result));
        EXPECT_EQ(result, TOKEN_SUCCESS);
        std::string password, file, description, serial;
        ASSERT_TRUE(next.read_token_entry("Vellumark-ABCDEFGH", &password, &file, &description, &serial, &result));
        EXPECT_EQ(result, TOKEN_SUCCESS);
        EXPECT_EQ(password, "kept password");
    }
    EXPECT_EQ(token_server_pid(), server);
    EXPECT_FALSE(process_ended(server));

    // Its last client gone with termination allowed, the server ends.
    ASSERT_TRUE(client.put_allow_termination(true));
    client.detach();
    EXPECT_TRUE(eventually([&] { return process_ended(server); }, 20000));
}

// The session bus starts the server before there is a display (a desktop started with
// startx, or dbus-run-session ahead of the X server): the server has none of its own. The
// client works on a display and hands it over: the PIN dialog shows there, in many logins
// one after another, and none ends by itself. A client without a display is told why no
// dialog could ask it, not that it cancelled.
TEST(PinLoginOnServer, TheDialogShowsOnTheDisplayOfTheClientThatAsked) {
    if (!std::filesystem::exists(SOFTHSM_MODULE) || !vmk_test::have_outside_tool("pkcs11-tool"))
        GTEST_SKIP() << "SoftHSM2 and pkcs11-tool needed";
    if (!vmk_test::have_outside_tool("xdotool") || !vmk_test::have_outside_tool("Xvfb"))
        GTEST_SKIP() << "xdotool and Xvfb needed";
    DeviceSession session;
    ASSERT_TRUE(softhsm_token(k_pin_label, k_pin_user));
    run_in_session("PinLogin.TheDialogShowsOnTheDisplayOfTheClientThatAsked", session.dir, "",
                   "env -u DISPLAY -u XAUTHORITY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM");
}

TEST_F(PinLogin, TheDialogShowsOnTheDisplayOfTheClientThatAsked) {
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr) << "the session starts without a display";
    OwnXServer x_server(std::getenv("HOME"));
    ASSERT_FALSE(x_server.display().empty()) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", x_server.display().c_str());
    TokenServerClient client;
    ASSERT_NO_FATAL_FAILURE(attach_to_softhsm(client));
    const uint server = token_server_pid();
    ASSERT_NE(server, 0u);
    const std::string server_env = std::string(1, '\0') + read_file("/proc/" + std::to_string(server) + "/environ");
    EXPECT_EQ(server_env.find(std::string(1, '\0') + "DISPLAY="), std::string::npos) << "the server has a display";

    constexpr int k_logins = 25;
    for (int round = 1; round <= k_logins; ++round) {
        SCOPED_TRACE("login " + std::to_string(round));
        // Each login asks anew: the last one is given up first.
        ASSERT_TRUE(client.logout());
        ProgramRunner person;
        ASSERT_EQ(person.start("/bin/sh", {"-c", pin_answer_script(server)}), 0);
        int32_t result = -1;
        ASSERT_TRUE(client.login("", &result));
        ASSERT_EQ(result, TOKEN_SUCCESS) << token_result_text(result);
        ASSERT_TRUE(person.wait(patient_ms(90000)));
        ASSERT_EQ(person.exit_code(), 0) << "no PIN dialog on " << x_server.display();
    }
    std::string label;
    ASSERT_TRUE(client.smartcard_label(&label));
    EXPECT_EQ(label.substr(0, std::strlen(k_pin_label)), k_pin_label);
    EXPECT_EQ(token_server_pid(), server);

    // A word that is no display name is refused, and changes nothing.
    EXPECT_EQ(command_output("/usr/bin/gdbus call --session --timeout 60 --dest org.vellumark.VmkCardSrv "
                             "--object-path /org/vellumark/VmkCardSrv --method "
                             "org.vellumark.IVmkCardSrv.SetClientDisplay \"':0;id'\" \"''\" \"''\" 2>&1"),
              "(" + std::to_string(TOKEN_INVALID_ARGUMENT) + ",)\n");
    // A client of another process with no display, as older clients call: nobody can be
    // asked, and the answer says so.
    const std::string answer = command_output(
        "env -u DISPLAY /usr/bin/gdbus call --session --timeout 60 --dest org.vellumark.VmkCardSrv --object-path "
        "/org/vellumark/VmkCardSrv --method org.vellumark.IVmkCardSrv.Login \"''\" 2>&1");
    EXPECT_EQ(answer, "(" + std::to_string(TOKEN_NO_DISPLAY) + ",)\n");
    ASSERT_TRUE(client.put_allow_termination(true));
}

// The server's last reference goes (another program sets AllowTermination) while a login
// waits in the PIN dialog: the server stays until the person has answered, instead of
// closing the dialog under them (the login then answered "cancelled"), and ends after.
TEST(PinLoginOnServer, TheServerEndsOnlyAfterTheDialogWasAnswered) {
    if (!std::filesystem::exists(SOFTHSM_MODULE) || !vmk_test::have_outside_tool("pkcs11-tool"))
        GTEST_SKIP() << "SoftHSM2 and pkcs11-tool needed";
    if (!vmk_test::have_outside_tool("xdotool") || !vmk_test::have_outside_tool("xvfb-run") ||
        !vmk_test::have_outside_tool("gdbus"))
        GTEST_SKIP() << "xdotool, xvfb-run and gdbus needed";
    DeviceSession session;
    ASSERT_TRUE(softhsm_token(k_pin_label, k_pin_user));
    run_in_session("PinLogin.TheServerEndsOnlyAfterTheDialogWasAnswered", session.dir, "", ON_X_SERVER);
}

TEST_F(PinLogin, TheServerEndsOnlyAfterTheDialogWasAnswered) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    ASSERT_EQ(run_quietly(token_server("/RegServer")), 0);
    // Plain bus calls, as a program of its own that never attaches.
    const auto call = [](const std::string& member_and_words) {
        return command_output("/usr/bin/gdbus call --session --timeout 120 --dest org.vellumark.VmkCardSrv "
                              "--object-path /org/vellumark/VmkCardSrv --method org.vellumark.IVmkCardSrv." +
                              member_and_words + " 2>&1");
    };
    ASSERT_EQ(call("SetDevice \"'" + std::string(SOFTHSM_MODULE) + "'\" \"'" + SOFTHSM_MODULE + "'\" \"''\" 204"),
              "(0,)\n");
    const uint server = token_server_pid();
    ASSERT_NE(server, 0u);
    const std::string answer_file = std::string(std::getenv("HOME")) + "/login.out";
    ProgramRunner login;
    ASSERT_EQ(login.start("/bin/sh", {"-c", "/usr/bin/gdbus call --session --timeout 120 --dest "
                                            "org.vellumark.VmkCardSrv --object-path /org/vellumark/VmkCardSrv "
                                            "--method org.vellumark.IVmkCardSrv.Login \"''\" >'" +
                                                answer_file + "' 2>&1"}),
              0);
    const auto dialog_up = [] {
        return !command_output("xdotool search --onlyvisible --name '^Vellumark PIN Login$' 2>/dev/null").empty();
    };
    ASSERT_TRUE(eventually(dialog_up, 30000)) << "no PIN dialog";

    // The server's own reference goes: nothing holds it but the login in the dialog.
    EXPECT_EQ(call("PutAllowTermination true"), "()\n");
    ::usleep(static_cast<useconds_t>(patient_ms(2000)) * 1000);
    EXPECT_TRUE(dialog_up()) << "the dialog was closed under the person";
    EXPECT_FALSE(process_ended(server));

    ProgramRunner person;
    ASSERT_EQ(person.start("/bin/sh", {"-c", pin_answer_script(server)}), 0);
    ASSERT_TRUE(login.wait(patient_ms(90000)));
    EXPECT_EQ(read_file(answer_file), "(0,)\n") << "the login did not go through";
    ASSERT_TRUE(person.wait(patient_ms(90000)));
    // Answered, the server has nothing left to hold it.
    EXPECT_TRUE(eventually([&] { return process_ended(server); }, 20000));
    leave_running_ = true;
}

// A display named for the session that does not answer (ssh, sudo): the server runs
// without its dialog, as without a display, instead of ending at its start.
TEST(PinLoginOnServer, ADisplayThatDoesNotAnswerIsNoDisplay) {
    if (!std::filesystem::exists(SOFTHSM_MODULE) || !vmk_test::have_outside_tool("pkcs11-tool"))
        GTEST_SKIP() << "SoftHSM2 and pkcs11-tool needed";
    DeviceSession session;
    ASSERT_TRUE(softhsm_token(k_pin_label, k_pin_user));
    const StaleDisplay stale;
    ASSERT_TRUE(stale.held()) << stale.why();
    run_in_session("PinLogin.ADisplayThatDoesNotAnswerIsNoDisplay", session.dir,
                   "DISPLAY=" + stale.name() + " WAYLAND_DISPLAY=wayland-9 XDG_RUNTIME_DIR=" + (session.dir / "run"));
}

TEST_F(PinLogin, ADisplayThatDoesNotAnswerIsNoDisplay) {
    TokenServerClient client;
    ASSERT_NO_FATAL_FAILURE(attach_to_softhsm(client));
    int32_t result = -1;
    // No dialog to ask in: the login says so at once; a PIN given by the client logs in.
    ASSERT_TRUE(client.login("", &result));
    EXPECT_EQ(result, TOKEN_NO_DISPLAY);
    ASSERT_TRUE(client.login(k_pin_user, &result));
    EXPECT_EQ(result, TOKEN_SUCCESS);
    ASSERT_TRUE(client.put_allow_termination(true));
}

// Two opens of a volume whose password is kept on the token, one after the other, by
// vmkopen at a terminal: the first makes the server ask for the PIN in its dialog on the
// desktop, the second finds the login and asks nothing.
TEST(PinLoginOnServer, TwoOpensInARowAskForThePinOnce) {
    if (!std::filesystem::exists(SOFTHSM_MODULE) || !vmk_test::have_outside_tool("pkcs11-tool"))
        GTEST_SKIP() << "SoftHSM2 and pkcs11-tool needed";
    if (!have_outside_tool("xdotool") || !have_outside_tool("Xvfb"))
        GTEST_SKIP() << "xdotool and Xvfb needed";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    DeviceSession session;
    ASSERT_TRUE(softhsm_token(k_pin_label, k_pin_user));
    run_in_session("PinLogin.TwoOpensInARowAskForThePinOnce", session.dir, "", ON_X_SERVER);
}

TEST_F(PinLogin, TwoOpensInARowAskForThePinOnce) {
    constexpr char k_kept[] = "Kept On The Token 5";
    ASSERT_EQ(run_quietly(token_server("/RegServer")), 0);
    // vmkopen reads the world's settings: the device and its library are chosen there.
    ScopedEnv own_settings("VELLUMARK_CONFIG_HOME", std::getenv("VELLUMARK_CONFIG_HOME"));
    vmk_open_test::C_OPEN_WORLD world;
    ASSERT_TRUE(world.start_daemon());
    C_TOKEN_SETTINGS settings(0);
    settings.load();
    settings.PKCS11Library = SOFTHSM_MODULE;
    ASSERT_EQ(settings.save(), 1);
    ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice", "4"), 0);
    const std::string volume = world.folder("kept.vmkv");
    vmk_open_test::make_fat_volume(volume, k_kept, {{"hello.txt", "opened by the token\n"}});
    char serial[50] = {};
    {
        C_HEADER header;
        ASSERT_EQ(header.open(volume.c_str(), 1), VE_SUCCESS);
        header.GetSerialNumberString(serial, sizeof serial);
    }
    const std::string short_serial = std::string(serial).substr(0, 8);
    ASSERT_EQ(short_serial.size(), 8u);

    // The password put on the token, then the login given up: the next use must ask.
    uint server = 0;
    {
        TokenServerClient client;
        ASSERT_TRUE(softhsm_logged_in(client, k_pin_user));
        int32_t result = -1;
        ASSERT_TRUE(client.write_token_entry(DEVICE_ENTRY_PREFIX + short_serial, k_kept, "kept.vmkv", "Kept",
                                             short_serial, &result));
        ASSERT_EQ(result, TOKEN_SUCCESS);
        ASSERT_TRUE(client.logout());
        server = token_server_pid();
    }
    ASSERT_NE(server, 0u);

    std::vector<std::string> env = world.environment();  // no display for vmkopen itself
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    const auto vmkopen = [&](const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> line{VMKOPEN_PATH};
        line.insert(line.end(), args.begin(), args.end());
        return vmk_open_test::run_with(line, env, out);
    };
    std::string out;
    ProgramRunner person;
    ASSERT_EQ(person.start("/bin/sh", {"-c", pin_answer_script(server)}), 0);
    ASSERT_EQ(vmkopen({"/map=" + volume, "/drive=M", "/go"}, &out), 0) << out;
    ASSERT_TRUE(person.wait(patient_ms(90000)));
    EXPECT_EQ(person.exit_code(), 0) << "the PIN dialog was not shown";
    EXPECT_EQ(vmk_open_test::read_text(world.drive('M') + "/hello.txt"), "opened by the token\n");
    ASSERT_EQ(vmkopen({"/unmap=M", "/silent"}, &out), 0) << out;

    // The second open: a dialog now would be a second question; it is refused and noted.
    const std::string asked = world.folder("asked.log");
    ProgramRunner watcher;
    ASSERT_EQ(watcher.start("/bin/sh", {"-c", "while :; do id=$(xdotool search --onlyvisible --name "
                                              "'^Vellumark PIN Login$' 2>/dev/null | head -n 1); if [ -n \"$id\" ]; "
                                              "then echo asked >> '" + asked + "'; xdotool windowfocus --sync \"$id\" "
                                              "key Escape; fi; sleep 0.2; done"}),
              0);
    EXPECT_EQ(vmkopen({"/map=" + volume, "/drive=M", "/go"}, &out), 0) << out;
    watcher.kill();
    watcher.wait(patient_ms(10000));
    EXPECT_EQ(vmk_open_test::read_text(asked), "");
    EXPECT_EQ(vmk_open_test::read_text(world.drive('M') + "/hello.txt"), "opened by the token\n");
    EXPECT_EQ(token_server_pid(), server);
    ASSERT_EQ(vmkopen({"/unmap=M", "/silent"}, &out), 0) << out;
}
