// vmkopen with the virtual smart card as the security device: the card keeps the volume's
// password and its PIN file logs in, so an unattended open needs no password at all. The
// real token server, driver daemon and program, in a session bus of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/card/smart_file.h"
#include "engine/devices/security_device.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/header/header.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/fake_usb_sticks.h"
#include "platform/tests/outside_tool.h"
#include "tokenserver/tests/in_session.h"
#include "utilities/vmkopen/tests/open_fixture.h"

namespace fs = std::filesystem;
using namespace vmk_test;
using vmk_open_test::C_OPEN_WORLD;

namespace {

constexpr char k_password[] = "Kept On Card 4";

}  // namespace

TEST(CardOpen, VmkopenTakesThePasswordFromTheCard) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    DeviceSession session;
    run_in_session("VmkopenTakesThePasswordFromTheCard", session.dir);
}
TEST_F(InSession, VmkopenTakesThePasswordFromTheCard) {
    // Registered in the settings the bus's server reads, before the world takes its own.
    ASSERT_EQ(run_quietly(token_server("/RegServer")), 0);
    FakeUsbSticks sticks(VMKFATDRIVE_PATH, sticks_folder());
    ASSERT_TRUE(card_on_stick(sticks, "card pin", "Door card"));

    // The world points this process at its own settings; the server's are put back after.
    ScopedEnv own_settings("VELLUMARK_CONFIG_HOME", std::getenv("VELLUMARK_CONFIG_HOME"));
    C_OPEN_WORLD world;
    ASSERT_TRUE(world.start_daemon());
    const std::string kept = world.folder("kept.vmkv"), other = world.folder("other.vmkv");
    vmk_open_test::make_fat_volume(kept, k_password, {{"hello.txt", "opened by the card\n"}});
    vmk_open_test::make_fat_volume(other, k_password, {{"other.txt", "x\n"}});
    char serial[16] = {};
    {
        C_HEADER header;
        ASSERT_EQ(header.open(kept.c_str(), 1), VE_SUCCESS);
        header.GetSerialNumberString(serial, sizeof serial);
    }
    ASSERT_NE(serial[0], '\0');
    {
        RecordingPrompter quiet;
        C_SECURITY_DEVICE* device = create_security_device(DEVICE_VIRTUAL_CARD, 0);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->store_volume_password(nullptr, serial, k_password, "Kept", "kept.vmkv"), 1)
            << device->last_result() << " " << (quiet.messages.empty() ? "" : quiet.messages[0]);
        device->release();
    }
    SettingsStore user(SettingsHive::user);
    ASSERT_EQ(user.write_text(k_settings_root, "ExternalSecurityDevice", "5"), 0);

    std::vector<std::string> env = world.environment();
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    const auto vmkopen = [&](const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> line{VMKOPEN_PATH};
        line.insert(line.end(), args.begin(), args.end());
        return vmk_open_test::run_with(line, env, out);
    };
    std::string out;
    // Unattended, without a password and without a display to ask on.
    ASSERT_EQ(vmkopen({"/map=" + kept, "/drive=M", "/go"}, &out), 0) << out;
    EXPECT_EQ(vmk_open_test::read_text(world.drive('M') + "/hello.txt"), "opened by the card\n");
    ASSERT_EQ(vmkopen({"/unmap=M", "/silent"}, &out), 0) << out;

    // A silent run asks nobody, the card included: a missing password stays missing.
    EXPECT_EQ(vmkopen({"/map=" + kept, "/drive=M", "/silent"}, &out), 140) << out;
    // A volume the card does not know is not opened with another's password.
    EXPECT_EQ(vmkopen({"/map=" + other, "/drive=N", "/go"}, &out), 140) << out;
    EXPECT_EQ(world.mounted_drives(), 0);
}
