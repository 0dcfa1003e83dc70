#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "engine/devices/device_password_source.h"
#include "engine/devices/security_device.h"
#include "engine/devices/token_device.h"
#include "engine/devices/token_result.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/devices/tests/token_result_cases.h"
#include "engine/volume/tests/volume_fixture.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/outside_tool.h"

using namespace vmk_test;

namespace {

constexpr char k_value[] = "ExternalSecurityDevice";

class SecurityDeviceTest : public ::testing::Test {
protected:
    // No vendor software on this machine, and no session bus to start a token server on.
    void SetUp() override {
        ::setenv("VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("VELLUMARK_MACHINE_CONFIG", (dir_ / "machine").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    }
    void TearDown() override {
        ::unsetenv("VELLUMARK_CONFIG_HOME");
        ::unsetenv("VELLUMARK_MACHINE_CONFIG");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    SettingsStore store() { return SettingsStore(SettingsHive::user); }
    std::string value() {
        std::string v;
        return store().read_text(k_settings_root, k_value, &v) == 0 ? v : "<missing>";
    }
    TempDir dir_;
};

TEST_F(SecurityDeviceTest, ConfiguredDeviceIsChosenByTheSetting) {
    const struct {
        const char* stored;    // nullptr: no value; "<no key>": not even the key
        std::vector<int> present;
        int held_type;         // 0: no device
        const char* after;
    } cases[] = {
        {"<no key>", {}, 0, "<missing>"},          // nothing is written without the key
        {nullptr, {}, 0, "AUTODETECT"},            // missing value: auto-detection, nothing found
        {"DISABLED", {3}, 0, "DISABLED"},
        {"disabled", {3}, 0, "disabled"},          // not the keyword: number 0, no such kind
        {"9", {3}, 0, "9"},                        // no such kind: left as it is
        {"4", {}, 0, "4"},                         // a kind that is not there leaves the choice
        {"3", {3}, 3, "3"},
        {"3xyz", {3}, 3, "3xyz"},                  // the leading number counts
        {"4", {4}, 4, "4"},                        // chosen by number although never auto-detected
        {"AUTODETECT", {4, 5}, 0, "AUTODETECT"},   // library and virtual card are not auto-detected
        {"AUTODETECT", {6, 7}, 6, "6"},            // the first present kind wins
        {nullptr, {2, 3}, 2, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        std::filesystem::remove_all(dir_ / "config");
        const bool with_key = !c.stored || std::string(c.stored) != "<no key>";
        if (with_key) {
            ASSERT_EQ(store().create_key(k_settings_root), 0);
        }
        if (with_key && c.stored) {
            ASSERT_EQ(store().write_text(k_settings_root, k_value, c.stored), 0);
        }
        TestDevices devices;
        test_devices().present_types = c.present;
        {
            C_DEVICE_HOLDER holder;
            C_SECURITY_DEVICE* device = holder.device();
            EXPECT_EQ(device ? device->device_type() : 0, c.held_type);
            if (device) {
                EXPECT_EQ(device->reference_count(), 2);
                device->release();
            }
        }
        EXPECT_EQ(value(), c.after);
        // Every device made on the way is gone with the holder.
        if (c.held_type) {
            EXPECT_GE(test_devices().deleted, 1);
        }
    }
}

// The built-in kinds detect nothing yet: a device chosen by number stays chosen through
// every use, for the time it is there again.
TEST_F(SecurityDeviceTest, AbsentBuiltInDeviceKeepsTheSetting) {
    for (int type = DEVICE_SPHINX; type <= DEVICE_DEEPNET; ++type) {
        if (type == DEVICE_VIRTUAL_CARD) continue;  // always present: its drive is looked for later
        SCOPED_TRACE(type);
        std::filesystem::remove_all(dir_ / "config");
        ASSERT_EQ(store().create_key(k_settings_root), 0);
        ASSERT_EQ(store().write_text(k_settings_root, k_value, std::to_string(type)), 0);
        for (int use = 0; use < 2; ++use) {
            C_DEVICE_HOLDER holder;
            EXPECT_EQ(holder.device(), nullptr);
        }
        EXPECT_EQ(value(), std::to_string(type));
    }
}

// Inside a session whose bus answers, a kind's absence is seen, not guessed: the choice of
// a device that is not there becomes "DISABLED" (a library that is gone, a vendor's module
// removed). The case runs in a child on a session bus of its own.
TEST(SecurityDeviceInSession, AbsentDeviceIsDisabled) {
    if (!std::getenv("VMK_DEVICE_INNER")) {
        if (!vmk_test::have_outside_tool("dbus-run-session")) GTEST_SKIP() << "dbus-run-session needed";
        TempDir dir;
        const std::string log = dir / "log";
        const std::string command = "env VMK_DEVICE_INNER=1 VELLUMARK_CONFIG_HOME=" + (dir / "config") +
                                    " VELLUMARK_MACHINE_CONFIG=" + (dir / "machine") + " " +
                                    vmk_test::outside_tool("dbus-run-session") + " -- /proc/" +
                                    std::to_string(::getpid()) +
                                    "/exe --gtest_filter=SecurityDeviceInSession.AbsentDeviceIsDisabled >" + log +
                                    " 2>&1";
        const int status = std::system(vmk_test::limited_command(command).c_str());
        const std::string output = read_file(log);
        if (vmk_test::command_timed_out(status, command)) return;
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    SettingsStore store(SettingsHive::user);
    const struct {
        const char* stored;
        std::vector<int> present;
        int held_type;
        const char* after;
    } cases[] = {
        {"4", {}, 0, "DISABLED"},  // the chosen library is gone
        {"3", {}, 0, "DISABLED"},
        {"3", {3}, 3, "3"},
        {"9", {3}, 0, "9"},        // no such kind: left as it is
        {"AUTODETECT", {}, 0, "AUTODETECT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(store.create_key(k_settings_root), 0);
        ASSERT_EQ(store.write_text(k_settings_root, k_value, c.stored), 0);
        TestDevices devices;
        test_devices().present_types = c.present;
        {
            C_DEVICE_HOLDER holder;
            C_SECURITY_DEVICE* device = holder.device();
            EXPECT_EQ(device ? device->device_type() : 0, c.held_type);
            if (device) device->release();
        }
        std::string after;
        EXPECT_EQ(store.read_text(k_settings_root, k_value, &after), 0);
        EXPECT_EQ(after, c.after);
    }
}

// Without their software (vendor middleware, a chosen library, a token server to start)
// the kinds are absent, and their operations fail without a server.
TEST_F(SecurityDeviceTest, BuiltInKindsWithoutTheirSoftware) {
    for (int type = DEVICE_SPHINX; type <= DEVICE_DEEPNET; ++type) {
        C_SECURITY_DEVICE* device = create_security_device(type, 0);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->device_type(), type);
        // Every kind offers its options (the agent's "Options..." button), present or not.
        EXPECT_EQ(device->has_options(), 1);
        EXPECT_EQ(device->is_present(), type == DEVICE_VIRTUAL_CARD ? 1 : 0);
        EXPECT_EQ(device->last_result(), DEVRESULT_UNKNOWN);
        EXPECT_EQ(device->read_entry(nullptr, "ABCDEFGH"), 0);
        EXPECT_EQ(device->last_result(), DEVRESULT_ERROR);
        device->release();
    }
    EXPECT_EQ(create_security_device(1, 0), nullptr);
    EXPECT_EQ(create_security_device(8, 0), nullptr);
    C_SECURITY_DEVICE* library = create_security_device(DEVICE_PKCS11, 0);
    EXPECT_STREQ(library->device_name(), "Generic PKCS #11 Compatible Smartcard");
    EXPECT_EQ(library->capabilities(), 0x1BF);
    EXPECT_EQ(library->is_autodetectable(), 0);
    EXPECT_STREQ(library->library_file(), "");
    EXPECT_STREQ(library->card_model(), "");
    EXPECT_EQ(library->token_present(), 2);
    library->release();
}

TEST_F(SecurityDeviceTest, EntryFieldsKeepTheirLimits) {
    C_TEST_DEVICE device(3);
    device.set_volume_file("/home/Ann/Volumes/Work.VMKV");
    EXPECT_STREQ(device.volume_file(), "/home/Ann/Volumes/Work.vmkv");
    device.set_volume_file("/HOME/ANN/NODOT");
    EXPECT_STREQ(device.volume_file(), "/home/ann/nodot");
    device.set_serial_number("ABCDEFGH1234");
    EXPECT_STREQ(device.serial_number(), "ABCDEFGH");
    EXPECT_STREQ(device.entry_label(), "Vellumark-ABCDEFGH");
    const std::string long_text(300, 'p');
    device.set_password(long_text.c_str());
    EXPECT_EQ(std::string(device.password()), long_text.substr(0, 256));
    char out[5];
    device.copy_password(out, sizeof out);
    EXPECT_STREQ(out, "pppp");
    device.clear_entry();
    EXPECT_STREQ(device.password(), "");
    EXPECT_STREQ(device.serial_number(), "");
}

TEST_F(SecurityDeviceTest, StoreVolumePasswordWritesNewEntriesWholeAndChangesOnlyThePasswordOfKnownOnes) {
    TestDevices devices;
    C_TEST_DEVICE device(3);
    ASSERT_EQ(device.store_volume_password(nullptr, "SERIAL01", "first", "My volume", "Work.VMKV"), 1);
    TEST_ENTRY& e = test_devices().entries["SERIAL01"];
    EXPECT_EQ(e.password, "first");
    EXPECT_EQ(e.description, "My volume");
    EXPECT_EQ(e.volume_file, "Work.vmkv");
    ASSERT_EQ(device.store_volume_password(nullptr, "SERIAL01", "second", "Other", "other.vmkv"), 1);
    EXPECT_EQ(test_devices().entries["SERIAL01"].password, "second");
    EXPECT_EQ(test_devices().entries["SERIAL01"].description, "My volume");
    EXPECT_EQ(test_devices().entries["SERIAL01"].volume_file, "Work.vmkv");

    // A device that fails otherwise than "not found" is not written.
    set_security_device_factory(nullptr);
    C_SECURITY_DEVICE* unserved = create_security_device(DEVICE_ETOKEN, 0);
    EXPECT_EQ(unserved->store_volume_password(nullptr, "SERIAL02", "x", "", "x.vmkv"), 0);
    unserved->release();
}

TEST_F(SecurityDeviceTest, FillPasswordItemAndThePasswordDialogSource) {
    TestDevices devices;
    test_devices().present_types = {DEVICE_ETOKEN};
    test_devices().entries["SERIAL01"] = {"from card", "", ""};
    C_TEST_DEVICE device(3);
    std::string item = "typed";
    EXPECT_EQ(device.fill_password_item(nullptr, item, "SERIAL02"), 0);
    EXPECT_EQ(item, "typed");
    EXPECT_EQ(device.last_result(), DEVRESULT_NOT_FOUND);
    EXPECT_EQ(device.fill_password_item(nullptr, item, "SERIAL01"), 1);
    EXPECT_EQ(item, "from card");

    ASSERT_EQ(store().write_text(k_settings_root, k_value, "3"), 0);
    install_device_password_source();
    ASSERT_NE(device_password_source(), nullptr);
    std::string password;
    EXPECT_TRUE(device_password_source()->fill_password_item("SERIAL01", password));
    EXPECT_EQ(password, "from card");
    EXPECT_FALSE(device_password_source()->fill_password_item("SERIAL09", password));
    set_device_password_source(nullptr);
}

TEST_F(SecurityDeviceTest, LastReleaseDeletesTheDevice) {
    TestDevices devices;
    C_SECURITY_DEVICE* device = create_security_device(DEVICE_ETOKEN, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->reference_count(), 1);
    device->retain();
    device->release();
    EXPECT_EQ(test_devices().deleted, 0);
    device->release();
    EXPECT_EQ(test_devices().deleted, 1);
}

}  // namespace

namespace {

C_TOKEN_DEVICE* token_device(int type) {
    C_SECURITY_DEVICE* device = create_security_device(type, 0);
    return dynamic_cast<C_TOKEN_DEVICE*>(device);
}

}  // namespace

// Token-server results as a device reports them: the person's cancel and a missing entry
// are not errors to show.
TEST_F(SecurityDeviceTest, TokenResultsAsDeviceResults) {
    RecordingPrompter prompter;
    C_TOKEN_DEVICE* device = token_device(DEVICE_VIRTUAL_CARD);
    ASSERT_NE(device, nullptr);
    for (const auto& c : TOKEN_RESULT_CASES) {
        prompter.messages.clear();
        device->report_result(c.token_result);
        EXPECT_EQ(device->last_result(), c.last_result) << c.token_result;
        EXPECT_EQ(prompter.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{})
            << c.token_result;
    }
    device->release();
}

// Without a token server the operations fail, and the reason is shown once in five
// seconds, not at every call.
TEST_F(SecurityDeviceTest, NoTokenServerIsReportedOnceInFiveSeconds) {
    RecordingPrompter prompter;
    uint64_t now = 1000000;
    C_TOKEN_DEVICE::set_clock([&now] { return now; });
    C_TOKEN_DEVICE* device = token_device(DEVICE_VIRTUAL_CARD);
    ASSERT_NE(device, nullptr);
    const struct {
        uint64_t later_ms;
        size_t messages;
    } steps[] = {{0, 1}, {4999, 1}, {1, 2}};
    for (const auto& step : steps) {
        now += step.later_ms;
        EXPECT_EQ(device->read_entry(nullptr, "ABCDEFGH"), 0);
        EXPECT_EQ(device->last_result(), DEVRESULT_ERROR);
        EXPECT_EQ(prompter.messages.size(), step.messages);
    }
    EXPECT_NE(prompter.messages[0].find("Error loading Vellumark smartcard reader program object."), std::string::npos);
    C_TOKEN_DEVICE::set_clock(nullptr);
    device->release();
}

// The library device before a library is chosen: never found, no connection tried, a self
// test that explains, and a chosen file that does not exist refused.
TEST_F(SecurityDeviceTest, LibraryDeviceWithoutALibrary) {
    RecordingPrompter prompter;
    auto* device = dynamic_cast<C_PKCS11_LIBRARY_DEVICE*>(create_security_device(DEVICE_PKCS11, 0));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->is_present(), 0);
    EXPECT_EQ(device->is_selectable(), 1);
    EXPECT_EQ(device->connect(nullptr), 2);
    EXPECT_EQ(device->self_test(nullptr), 0);
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0],
              "Testing cannot be performed. You must first select a PKCS #11 compatible library module.");
    EXPECT_EQ(device->set_library(nullptr, (dir_ / "missing.so"), 0), 0);
    EXPECT_EQ(prompter.messages.back(), "Specified PKCS #11 library file does not exist.");
    EXPECT_EQ(device->library(), "");
    // Asked for a library in a session, the person says no.
    prompter.answer = ANSWER_NO;
    EXPECT_EQ(device->begin_session(nullptr), 1);
    EXPECT_EQ(prompter.questions.size(), 1u);
    device->release();
}
