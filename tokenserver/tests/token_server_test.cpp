// The token server as its clients meet it. Each case runs in a session bus of its own
// (tokenserver/tests/in_session.h).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/card/smart_file.h"
#include "engine/card/tests/card_test_util.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/devices/token_device.h"
#include "engine/devices/token_result.h"
#include "engine/devices/token_settings.h"
#include "platform/desktop/token_server_client.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/fake_usb_sticks.h"
#include "platform/tests/outside_tool.h"
#include "platform/tests/test_util.h"
#include "tokenserver/registration.h"
#include "tokenserver/tests/in_session.h"
#include "tokenserver/switches.h"

namespace fs = std::filesystem;
using namespace vmk_test;

namespace {

int run(const std::string& command) { return run_quietly(command); }
std::string output(const std::string& command) { return command_output(command); }
std::string server(const std::string& arguments) { return token_server(arguments); }
bool name_owned() { return token_server_running(); }
uint server_pid() { return token_server_pid(); }

std::string user_hive() { return read_file(SettingsStore::hive_file(SettingsHive::user)); }
std::string data_home() { return std::getenv("XDG_DATA_HOME"); }
std::string user_service_file() { return data_home() + "/dbus-1/services/org.vellumark.VmkCardSrv.service"; }
std::string unit_file() { return std::string(std::getenv("XDG_CONFIG_HOME")) + "/systemd/user/vmkcardsrv.service"; }

// --- the switches ---

TEST(TokenServerSwitches, ASwitchIsTheLastThingOnTheLine) {
    struct Case {
        std::vector<const char*> words;
        SWITCH expected;
    };
    const std::vector<Case> cases = {
        {{}, SWITCH::none},
        {{"/RegServer"}, SWITCH::reg},
        {{"-regserver"}, SWITCH::reg},
        {{"/RegServer", "x"}, SWITCH::none},
        {{"x", "/UnregServer"}, SWITCH::unregister},
        {{"/stop"}, SWITCH::stop},
        {{"/Service"}, SWITCH::service},
        {{"/Services"}, SWITCH::none},
        {{"-Embedding", "/RegServer"}, SWITCH::reg},
        {{"/Reg", "Server"}, SWITCH::none},
        {{"a/stop"}, SWITCH::stop},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("vmkcardsrv")};
        for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
        argv.push_back(nullptr);
        EXPECT_EQ(find_switch(static_cast<int>(argv.size() - 1), argv.data()), c.expected)
            << (c.words.empty() ? "" : c.words[0]);
    }
}

TEST(TokenServerProgram, AnswersHelpAndSaysWhyItCannotStart) {
    EXPECT_NE(output(server("--help")).find("/RegServer"), std::string::npos);
    TempDir dir;
    const std::string env = "env VELLUMARK_CONFIG_HOME=" + dir.path() + " ";
    const std::string said = output(env + server(""));
    EXPECT_NE(said.find("not registered"), std::string::npos) << said;
    EXPECT_EQ(run(env + server("")), 2);
}

// --- in a session of their own ---

TEST(TokenServer, ActivationSingleInstanceAndStop) { run_in_session("ActivationSingleInstanceAndStop"); }
TEST_F(InSession, ActivationSingleInstanceAndStop) {
    ASSERT_EQ(run(server("/RegServer")), 0);
    EXPECT_NE(read_file(user_service_file()).find("Exec=\"" + std::string(VMKCARDSRV_PATH) + "\""), std::string::npos);
    EXPECT_EQ(run(server("/stop")), 0);  // none running
    const std::string reply = output("dbus-send --session --print-reply --dest=org.vellumark.VmkCardSrv "
                                     "/org/vellumark/VmkCardSrv org.vellumark.IVmkCardSrv.GetVersion");
    EXPECT_NE(reply.find("int32 1\n   int32 0"), std::string::npos) << reply;
    const uint first = server_pid();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(run(server("")), 0);  // finds the first and ends
    EXPECT_EQ(server_pid(), first);
    EXPECT_FALSE(process_ended(first));

    EXPECT_EQ(run(server("/stop")), 0);
    EXPECT_TRUE(eventually([] { return !name_owned(); }, 5000));
    EXPECT_TRUE(eventually([&] { return process_ended(first); }, 5000));
    EXPECT_EQ(run(server("/Stop")), 0);
}

// The end of the session takes the bus away, and the server with it.
TEST(TokenServer, TheSessionsEndEndsTheServer) {
    TempDir dir;
    run_in_session("TheSessionsEndEndsTheServer", dir);
    const std::string pid = read_file(dir / "pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(eventually([&] { return process_ended(static_cast<uint>(std::stoul(pid))); }, 5000));
}
TEST_F(InSession, TheSessionsEndEndsTheServer) {
    ASSERT_EQ(run(server("/Service")), 0);  // not even a service outlives its session
    TokenServerClient client;
    ASSERT_TRUE(client.attach());
    write_file(std::string(std::getenv("HOME")) + "/pid", std::to_string(server_pid()));
    leave_running_ = true;
}

TEST(TokenServer, ServiceRegistrationComesAndGoes) { run_in_session("ServiceRegistrationComesAndGoes"); }
TEST_F(InSession, ServiceRegistrationComesAndGoes) {
    ASSERT_EQ(run(server("/RegServer")), 0);
    EXPECT_EQ(user_hive().find("LocalService"), std::string::npos);
    ASSERT_EQ(run(server("/Service")), 0);
    std::string hive = user_hive();
    const size_t first = hive.find("LocalService");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(hive.find("LocalService", first + 1), std::string::npos);  // exactly one
    EXPECT_NE(hive.find("-Service"), std::string::npos);
    const std::string unit = read_file(unit_file());
    EXPECT_NE(unit.find("Type=dbus"), std::string::npos) << unit;
    EXPECT_NE(unit.find("BusName=org.vellumark.VmkCardSrv"), std::string::npos) << unit;
    EXPECT_NE(read_file(user_service_file()).find("SystemdService=vmkcardsrv.service"), std::string::npos);
    ASSERT_EQ(run("dbus-send --session --print-reply --dest=org.vellumark.VmkCardSrv /org/vellumark/VmkCardSrv "
                  "org.vellumark.IVmkCardSrv.GetVersion"),
              0);
    const uint service = server_pid();
    ASSERT_NE(service, 0u);

    // The service is stopped and deleted.
    ASSERT_EQ(run(server("/RegServer")), 0);
    EXPECT_TRUE(eventually([&] { return process_ended(service); }, 5000));
    EXPECT_EQ(user_hive().find("LocalService"), std::string::npos);
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_EQ(read_file(user_service_file()).find("SystemdService"), std::string::npos);
    EXPECT_NE(user_hive().find("LocalServer32"), std::string::npos);

    ASSERT_EQ(run(server("/Service")), 0);
    ASSERT_EQ(run(server("/UnregServer")), 0);
    hive = user_hive();
    EXPECT_EQ(hive.find("CDEB945E"), std::string::npos) << hive;
    EXPECT_EQ(hive.find("AFC323CD"), std::string::npos) << hive;
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(user_service_file()));
    EXPECT_EQ(run(server("")), 2);
}

// An installation for every user registers the server in the machine settings and the
// shared services folder: a user with no registration of their own gets it from the bus.
TEST(TokenServer, AMachineRegistrationServesEveryUser) {
    TempDir dir;
    run_in_session("AMachineRegistrationServesEveryUser", dir,
                   "XDG_DATA_DIRS=" + (dir / "shared") + " VELLUMARK_MACHINE_CONFIG=" + (dir / "machine"));
}
TEST_F(InSession, AMachineRegistrationServesEveryUser) {
    const std::string shared_file = std::string(std::getenv("XDG_DATA_DIRS")) + "/dbus-1/services/org.vellumark.VmkCardSrv.service";
    EXPECT_EQ(bus_service_file(REGISTRATION_SCOPE::machine), shared_file);
    std::string why;
    ASSERT_EQ(register_server(VMKCARDSRV_PATH, false, &why, REGISTRATION_SCOPE::machine), 0) << why;
    EXPECT_FALSE(fs::exists(user_service_file())) << "nothing of the user's own";
    EXPECT_EQ(user_hive().find("CDEB945E"), std::string::npos);
    const std::string reply = output("dbus-send --session --print-reply --dest=org.vellumark.VmkCardSrv "
                                     "/org/vellumark/VmkCardSrv org.vellumark.IVmkCardSrv.GetVersion");
    EXPECT_NE(reply.find("int32 1\n   int32 0"), std::string::npos) << reply;
    const uint pid = server_pid();
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(run(server("/stop")), 0);
    EXPECT_TRUE(eventually([&] { return process_ended(pid); }, 5000));

    // The user's own /UnregServer leaves every user's registration alone.
    EXPECT_EQ(run(server("/UnregServer")), 0);
    EXPECT_TRUE(fs::exists(shared_file));
    ASSERT_EQ(unregister_server(&why, REGISTRATION_SCOPE::machine), 0) << why;
    EXPECT_FALSE(fs::exists(shared_file));
    EXPECT_EQ(read_file(SettingsStore::hive_file(SettingsHive::machine)).find("CDEB945E"), std::string::npos);
    EXPECT_EQ(run(server("")), 2);
}

// Outside service mode the last Detach ends the process once the object lets go; Terminate
// drops the extra references. The next call starts a new server.
TEST(TokenServer, TerminateAndDetachEndTheProcess) { run_in_session("TerminateAndDetachEndTheProcess"); }
TEST_F(InSession, TerminateAndDetachEndTheProcess) {
    ASSERT_EQ(run(server("/RegServer")), 0);
    TokenServerClient a, b;
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    const uint first = server_pid();
    ASSERT_NE(first, 0u);
    bool kept = false;
    ASSERT_TRUE(a.put_exchange_private_key("request", "key one", &kept));
    EXPECT_TRUE(kept);
    b.detach();
    ASSERT_TRUE(a.terminate());  // one reference is left: the next Detach ends the server
    EXPECT_FALSE(process_ended(first));
    std::string key;
    bool found = false;
    ASSERT_TRUE(a.get_exchange_private_key("request", &key, &found));
    EXPECT_TRUE(found);
    a.detach();
    EXPECT_TRUE(eventually([&] { return process_ended(first); }, 5000));
    int32_t major = 0, minor = -1;
    TokenServerClient c;
    ASSERT_TRUE(c.get_version(&major, &minor));
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    const uint second = server_pid();
    EXPECT_NE(second, first);
    ASSERT_TRUE(c.get_exchange_private_key("request", &key, &found));
    EXPECT_FALSE(found);  // the keys went with the old process
    EXPECT_EQ(key, "");
}

// A client that leaves the bus without Detach is detached; the object's own reference
// holds the server until AllowTermination.
TEST(TokenServer, AClientThatLeavesIsDetached) { run_in_session("AClientThatLeavesIsDetached"); }
TEST_F(InSession, AClientThatLeavesIsDetached) {
    ASSERT_EQ(run(server("/RegServer")), 0);
    const std::string call = "dbus-send --session --print-reply --dest=org.vellumark.VmkCardSrv "
                             "/org/vellumark/VmkCardSrv org.vellumark.IVmkCardSrv.";
    ASSERT_EQ(run(call + "Attach"), 0);  // dbus-send leaves at once
    const uint pid = server_pid();
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(run(call + "PutExchangePrivateKey string:id string:kept"), 0);
    // Exchange keys outlive their client.
    EXPECT_NE(output(call + "GetExchangePrivateKey string:id").find("string \"kept\""), std::string::npos);
    ::usleep(300000);
    EXPECT_FALSE(process_ended(pid));
    ASSERT_EQ(run(call + "PutAllowTermination boolean:true"), 0);
    EXPECT_TRUE(eventually([&] { return process_ended(pid); }, 5000));
}

TEST(TokenServer, AServiceOutlivesItsClientsUntilSigterm) { run_in_session("AServiceOutlivesItsClientsUntilSigterm"); }
TEST_F(InSession, AServiceOutlivesItsClientsUntilSigterm) {
    ASSERT_EQ(run(server("/Service")), 0);
    {
        TokenServerClient a;
        ASSERT_TRUE(a.attach());
        ASSERT_TRUE(a.put_allow_termination(true));
        ASSERT_TRUE(a.terminate());
    }
    const uint pid = server_pid();
    ASSERT_NE(pid, 0u);
    ::usleep(300000);
    EXPECT_FALSE(process_ended(pid));
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(eventually([] { return !name_owned(); }, 5000));
    EXPECT_TRUE(eventually([&] { return process_ended(pid); }, 5000));
}

TEST(TokenServer, MembersAnswerWithoutAModule) { run_in_session("MembersAnswerWithoutAModule"); }
TEST_F(InSession, MembersAnswerWithoutAModule) {
    ASSERT_EQ(run(server("/RegServer")), 0);
    TokenServerClient client;
    ASSERT_TRUE(client.attach());
    std::string text;
    ASSERT_TRUE(client.about(&text));
    EXPECT_EQ(text, "Vellumark PKCS11 Token Server Component");
    int32_t result = -1;
    ASSERT_TRUE(client.set_device("SomeVendor", "", "", 0, &result));
    EXPECT_EQ(result, TOKEN_INVALID_ARGUMENT);
    std::string password = "x", file = "x", description = "x", serial = "x";
    ASSERT_TRUE(client.read_token_entry("Vellumark-1234", &password, &file, &description, &serial, &result));
    EXPECT_EQ(result, TOKEN_LIBRARY_NOT_LOADED);
    EXPECT_EQ(password + file + description + serial, "");
    ASSERT_TRUE(client.change_memory_stick_password("/nowhere", "a", "b", &result));
    EXPECT_EQ(result, 1);

    // The built-in provider without a card: no login can be had (no PIN dialog without a
    // display, and the answer says so), and the card's password change finds no card file.
    ASSERT_TRUE(client.set_device("VirtualSmartcard", "", "", 0, &result));
    EXPECT_EQ(result, TOKEN_SUCCESS);
    ASSERT_TRUE(client.list_token_volume_entries(&text, &result));
    EXPECT_EQ(result, TOKEN_NO_DISPLAY);
    ASSERT_TRUE(client.smartcard_label(&text));
    EXPECT_EQ(text, "Unknown");
    bool flag = true;
    ASSERT_TRUE(client.is_token_present(&flag));
    EXPECT_FALSE(flag);
    ASSERT_TRUE(client.change_memory_stick_password("/nowhere", "a", "b", &result));
    EXPECT_EQ(result, SMART_MISSING);

    int32_t seconds = 0;
    ASSERT_TRUE(client.pin_cache_delay(&seconds));
    EXPECT_EQ(seconds, 300);
    ASSERT_TRUE(client.put_pin_cache_delay(20));
    ASSERT_TRUE(client.pin_cache_delay(&seconds));
    EXPECT_EQ(seconds, 20);
    ASSERT_TRUE(client.allow_termination(&flag));
    EXPECT_FALSE(flag);

    // Exchange keys: the first of one id answers, and a deleted one is gone.
    bool ok = false;
    ASSERT_TRUE(client.put_exchange_private_key("id", "first", &ok));
    ASSERT_TRUE(client.put_exchange_private_key("id", "second", &ok));
    ASSERT_TRUE(client.get_exchange_private_key("id", &text, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "first");
    ASSERT_TRUE(client.delete_exchange_private_key("id", &ok));
    EXPECT_TRUE(ok);
    ASSERT_TRUE(client.get_exchange_private_key("id", &text, &ok));
    EXPECT_EQ(text, "second");
    ASSERT_TRUE(client.get_exchange_private_key("never", &text, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "");
    ASSERT_TRUE(client.delete_exchange_private_key("never", &ok));
    EXPECT_FALSE(ok);
}

// Code without Qt (the library's devices, a silent vmkopen) has no application object.
TEST(TokenServer, TheClientNeedsNoApplication) { run_in_session("InSessionBare.TheClientNeedsNoApplication"); }
TEST(InSessionBare, TheClientNeedsNoApplication) {
    if (!inner()) GTEST_SKIP() << "runs inside its own session";
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    ASSERT_EQ(run(server("/RegServer")), 0);
    {
        TokenServerClient client;
        ASSERT_TRUE(client.attach());
        int32_t major = 0, minor = -1;
        ASSERT_TRUE(client.get_version(&major, &minor));
        EXPECT_EQ(major, 1);
        ASSERT_TRUE(client.put_allow_termination(true));
    }
    run(server("/UnregServer"));
    run(server("/Stop"));
}

}  // namespace

int main(int argc, char** argv) {
    self_path() = fs::canonical("/proc/self/exe").string();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// --- devices through the server ---

namespace {

const char* const k_softhsm = SOFTHSM_MODULE;

}  // namespace

// The virtual card on a USB stick, with its PIN file: the session logs in without asking,
// entries are kept and found, and the self test passes.
TEST(TokenServer, VirtualCardDevice) {
    if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    DeviceSession session;
    run_in_session("VirtualCardDevice", session.dir);
}
TEST_F(InSession, VirtualCardDevice) {
    FakeUsbSticks sticks(VMKFATDRIVE_PATH, sticks_folder());
    ASSERT_TRUE(card_on_stick(sticks, "secret", "Travel card"));
    ASSERT_EQ(run(server("/RegServer")), 0);

    RecordingPrompter prompter;
    C_SECURITY_DEVICE* device = create_security_device(DEVICE_VIRTUAL_CARD, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->begin_session(nullptr), TOKEN_SUCCESS);
    EXPECT_STREQ(device->library_file(), "Virtual Smartcard  version 3.3");
    EXPECT_EQ(std::string(device->card_label()).substr(0, 11), "Travel card");
    EXPECT_EQ(device->token_present(), 1);

    EXPECT_EQ(device->store_volume_password(nullptr, "ABCD1234", "pass", "desc", "/v/work.vmkv"), 1);
    std::string password;
    EXPECT_EQ(device->fill_password_item(nullptr, password, "ABCD1234"), 1);
    EXPECT_EQ(password, "pass");
    EXPECT_STREQ(device->volume_file(), "/v/work.vmkv");
    char* list = nullptr;
    EXPECT_EQ(device->list_entries(nullptr, &list), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "ABCD1234");
    std::free(list);
    // A serial the card does not hold: not found, and nothing to show.
    EXPECT_EQ(device->read_entry(nullptr, "FFFF0000"), 0);
    EXPECT_EQ(device->last_result(), DEVRESULT_NOT_FOUND);
    EXPECT_TRUE(prompter.messages.empty());

    EXPECT_EQ(device->self_test(nullptr), 0);
    EXPECT_EQ(prompter.messages, std::vector<std::string>{"All tests completed successfully."});
    device->end_session();
    device->release();
}

// The agent's PIN change goes through the server: afterwards only the new password opens
// the card, and a wrong old one changes nothing.
TEST(TokenServer, VirtualCardPasswordChange) {
    if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    DeviceSession session;
    run_in_session("VirtualCardPasswordChange", session.dir);
}
TEST_F(InSession, VirtualCardPasswordChange) {
    FakeUsbSticks sticks(VMKFATDRIVE_PATH, sticks_folder());
    const std::string stick = sticks.serve("stick");
    ASSERT_FALSE(stick.empty());
    ASSERT_TRUE(sticks.mark(stick, "sdb", "SERIAL-1", 1));
    C_SMART_FILE card;
    ASSERT_EQ(card.create_on_drive(stick, "old-secret", "Travel card", ""), SMART_SUCCESS);
    write_file(fs::path(smart_file_path(stick)).parent_path() / "PIN.TXT", "old-secret");
    ASSERT_EQ(run(server("/RegServer")), 0);

    RecordingPrompter prompter;
    auto* device = dynamic_cast<C_TOKEN_DEVICE*>(create_security_device(DEVICE_VIRTUAL_CARD, 0));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->begin_session(nullptr), TOKEN_SUCCESS);
    EXPECT_EQ(device->card_file_path(), smart_file_path(stick));
    const std::string path = smart_file_path(stick);
    EXPECT_EQ(device->change_card_password(path, "not-it", "new-secret"), 5);
    EXPECT_EQ(device->change_card_password(path, "old-secret", "new-secret"), 0);
    device->logout();
    device->end_session();
    device->release();
    C_SMART_FILE reopened;
    EXPECT_EQ(reopened.open(path, "old-secret"), SMART_WRONG_PASSWORD);
    EXPECT_EQ(reopened.open(path, "new-secret"), SMART_SUCCESS);
}

// The server logged in to a card that another process works on too: the entries of both
// stay. Once the other process changed the card's PIN, the server's next change answers
// the wrong-PIN result and writes nothing; the member after it logs in again.
TEST(TokenServer, VirtualCardSharedWithAnotherProcess) {
    if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    DeviceSession session;
    run_in_session("VirtualCardSharedWithAnotherProcess", session.dir);
}
TEST_F(InSession, VirtualCardSharedWithAnotherProcess) {
    FakeUsbSticks sticks(VMKFATDRIVE_PATH, sticks_folder());
    const std::string stick = sticks.serve("stick");
    ASSERT_FALSE(stick.empty());
    ASSERT_TRUE(sticks.mark(stick, "sdb", "SERIAL-1", 1));
    const std::string path = smart_file_path(stick);
    {
        C_SMART_FILE card;
        ASSERT_EQ(card.create_on_drive(stick, "first-pin", "Shared card", ""), SMART_SUCCESS);
    }
    const auto labels = [&](const char* pin) { return card_labels(path, pin); };
    ASSERT_EQ(run(server("/RegServer")), 0);
    TokenServerClient client;
    ASSERT_TRUE(client.attach());
    int32_t result = -1;
    ASSERT_TRUE(client.set_device("VirtualSmartcard", "", "", 0, &result));
    ASSERT_EQ(result, TOKEN_SUCCESS);
    ASSERT_TRUE(client.login("first-pin", &result));
    ASSERT_EQ(result, TOKEN_SUCCESS);
    const auto write = [&](const std::string& serial) {
        int32_t written = -1;
        EXPECT_TRUE(client.write_token_entry("Vellumark-" + serial, "pass " + serial, serial + ".vmkv", "", serial,
                                             &written));
        return written;
    };

    ASSERT_EQ(write("AAAA1111"), TOKEN_SUCCESS);
    ASSERT_EQ(in_other_process([&] {
                  C_SMART_FILE card;
                  const int opened = card.open(path, "first-pin");
                  return opened ? opened : card.add_entry(0, "other", "from another process", true, false, true, "01");
              }),
              0);
    ASSERT_EQ(write("BBBB2222"), TOKEN_SUCCESS);
    EXPECT_EQ(labels("first-pin"),
              (std::set<std::string>{"Vellumark-AAAA1111", "from another process", "Vellumark-BBBB2222"}));

    ASSERT_EQ(in_other_process([&] {
                  C_SMART_FILE card;
                  return card.change_password(path, "first-pin", "second-pin");
              }),
              0);
    const std::string changed = read_file(path);
    EXPECT_EQ(write("CCCC3333"), TOKEN_INCORRECT_PIN);
    EXPECT_EQ(read_file(path), changed);
    // Nobody can be asked for the PIN here (no display): the next member says so, and a
    // login with the new PIN goes on.
    std::string list;
    ASSERT_TRUE(client.list_token_volume_entries(&list, &result));
    EXPECT_EQ(result, TOKEN_NO_DISPLAY);
    ASSERT_TRUE(client.login("second-pin", &result));
    ASSERT_EQ(result, TOKEN_SUCCESS);
    ASSERT_EQ(write("CCCC3333"), TOKEN_SUCCESS);
    EXPECT_EQ(labels("second-pin"), (std::set<std::string>{"Vellumark-AAAA1111", "from another process",
                                                           "Vellumark-BBBB2222", "Vellumark-CCCC3333"}));
}

// A library the server cannot bind leaves the chosen one, in use and in the settings; the
// self test on the chosen one.
TEST(TokenServer, LibraryDeviceOnSoftHsm) {
    if (!fs::exists(k_softhsm)) GTEST_SKIP() << "SoftHSM2 needed";
    DeviceSession session;
    ASSERT_EQ(run("softhsm2-util --init-token --free --label devices --so-pin 1234 --pin 5678"), 0);
    run_in_session("LibraryDeviceOnSoftHsm", session.dir);
}
TEST_F(InSession, LibraryDeviceOnSoftHsm) {
    ASSERT_EQ(run(server("/RegServer")), 0);
    RecordingPrompter prompter;
    auto* device = dynamic_cast<C_PKCS11_LIBRARY_DEVICE*>(create_security_device(DEVICE_PKCS11, 0));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->set_library(nullptr, k_softhsm, 0), 1);
    EXPECT_TRUE(prompter.messages.empty());
    // Not a PKCS #11 module: refused, the working one kept.
    const std::string not_a_module = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    EXPECT_EQ(device->set_library(nullptr, not_a_module, 0), 0);
    EXPECT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(device->library(), k_softhsm);
    C_TOKEN_SETTINGS settings(0);
    settings.load();
    EXPECT_EQ(settings.PKCS11Library, k_softhsm);
    // The next use binds the kept library again.
    EXPECT_EQ(device->token_present(), 1);

    // SoftHSM2 has no PIN file and there is no display for the PIN dialog, so the self
    // test cannot log in, and says why: nobody cancelled it. Once the session is logged in
    // (another client's Login, as the dialog would), the test passes and the device's
    // session shares that login.
    prompter.messages.clear();
    EXPECT_NE(device->self_test(nullptr), 0);
    EXPECT_EQ(prompter.messages,
              std::vector<std::string>{"The PIN cannot be asked for: there is no display to show the PIN dialog on."});

    TokenServerClient client;
    ASSERT_TRUE(client.attach());
    int32_t result = -1;
    ASSERT_TRUE(client.login("0000", &result));
    EXPECT_EQ(result, TOKEN_INCORRECT_PIN);
    ASSERT_TRUE(client.login("5678", &result));
    ASSERT_EQ(result, TOKEN_SUCCESS);

    prompter.messages.clear();
    EXPECT_EQ(device->self_test(nullptr), 0);
    EXPECT_EQ(prompter.messages, std::vector<std::string>{"All tests completed successfully."});
    EXPECT_EQ(device->begin_session(nullptr), TOKEN_SUCCESS);
    EXPECT_EQ(std::string(device->library_file()).rfind("libsofthsm2.so  version 2.", 0), 0u) << device->library_file();
    EXPECT_EQ(std::string(device->card_label()).substr(0, 8), "devices ");
    char* list = nullptr;
    EXPECT_EQ(device->list_entries(nullptr, &list), 1);
    EXPECT_STREQ(list, "");  // the test's entry is gone again
    std::free(list);
    device->end_session();
    device->release();
}
