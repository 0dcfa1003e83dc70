// The 9x kind of the driver client against brnock95, which the client starts itself
// through the service supervisor (the daemon lies beside the test, as it would beside
// an installed program).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/devices/tests/security_device_fixture.h"
#include "engine/driver/driver_client.h"
#include "engine/driver/tests/disk_holders.h"
#include "engine/driver/tests/monitor_stand_in.h"
#include "engine/keys/digest.h"
#include "engine/prompts/user_interface.h"
#include "engine/volume/tests/volume_fixture.h"
#include "platform/desktop/instance_bus.h"
#include "platform/disks/vdisk_channel.h"
#include "platform/files/file_names.h"
#include "platform/processes/services.h"
#include "platform/settings/platform_profile.h"
#include "platform/settings/settings_store.h"

using namespace vmk_test;

namespace {

class Driver95Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stand_in_for_activity_monitor());
        ::setenv("VELLUMARK_RUNTIME_DIR", (dir_ / "rt").c_str(), 1);
        ::setenv("VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        set_drives_root(dir_ / "drives");
        std::filesystem::create_directories(dir_ / "rt");
        std::filesystem::permissions(dir_ / "rt", std::filesystem::perms::owner_all);
        VolumeRecipe recipe;
        recipe.sectors = 2048;
        volume_ = make_volume(dir_ / "v.vmkv", recipe);
    }
    void TearDown() override {
        if (query_service_state(DRIVER_95_SERVICE_NAME) == SERVICE_RUNNING) {
            C_DRIVER_95 driver;
            driver.unmount_drive('*', 1);
            EXPECT_TRUE(stop_service(DRIVER_95_SERVICE_NAME));
        }
        set_drives_root("");
        ::unsetenv("VELLUMARK_RUNTIME_DIR");
        ::unsetenv("VELLUMARK_CONFIG_HOME");
        select_platform_profile("NT");
    }
    // The lock key the daemon holds opens the locked volume: no slot counts a wrong key.
    uint32_t wrong_unlock_keys(const char* password) {
        VDiskChannel channel;
        EXPECT_TRUE(channel.open(VDISK_95_DEVICE));
        uint32_t status = 0;
        size_t got = 0;
        EXPECT_TRUE(channel.call(VDISK_CMD_LOCK, nullptr, 0, nullptr, 0, &status, &got));
        uint8_t key[8];
        hash_buffer(key, sizeof key, password, std::strlen(password));
        uint8_t count[4] = {};
        EXPECT_TRUE(channel.call(VDISK_CMD_LOCK, key, sizeof key, count, sizeof count, &status, &got));
        EXPECT_EQ(got, 4u);
        return vmk::load_le32(count);
    }
    TempDir dir_;
    Volume volume_;
};

TEST_F(Driver95Test, WithoutTheDriverEveryOperationIs102) {
    // A runtime folder that is a link is refused: the daemon cannot start.
    std::filesystem::create_directory_symlink(dir_ / "rt", dir_ / "link");
    ::setenv("VELLUMARK_RUNTIME_DIR", (dir_ / "link").c_str(), 1);
    select_platform_profile("9x");
    std::unique_ptr<C_DRIVER> driver(create_driver());
    ASSERT_NE(dynamic_cast<C_DRIVER_95*>(driver.get()), nullptr);
    EXPECT_EQ(driver->present(), 0);
    EXPECT_EQ(IsVKDriverRunning(), 0);
    EXPECT_EQ(MakeSureDriverRunning(), 0);  // nothing is started on 9x
    char letters[8] = "junk";
    EXPECT_EQ(driver->list_drives(letters, sizeof letters), VE_DRIVER_NOT_INSTALLED);
    EXPECT_STREQ(letters, "");
    char letter = 0;
    EXPECT_EQ(driver->find_drive(&letter, volume_.path.c_str()), VE_DRIVER_NOT_INSTALLED);
    EXPECT_EQ(driver->mount('M', volume_.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_DRIVER_NOT_INSTALLED);
    EXPECT_EQ(driver->unmount_drive('M', 0), VE_DRIVER_NOT_INSTALLED);
    EXPECT_EQ(driver->unmount_file(volume_.path.c_str(), 0), VE_DRIVER_NOT_INSTALLED);
}

TEST_F(Driver95Test, OpeningTheDeviceStartsTheDaemonAndCommandsReachIt) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    C_DRIVER_95 driver;
    ASSERT_EQ(driver.present(), 1);
    EXPECT_EQ(query_service_state(DRIVER_95_SERVICE_NAME), SERVICE_RUNNING);
    EXPECT_EQ(IsVKDriverRunning(), 0);  // on NT the unit device is asked instead
    select_platform_profile("9x");
    EXPECT_EQ(IsVKDriverRunning(), 1);
    uint16_t version[4] = {};
    EXPECT_EQ(driver.get_version(version), 1);
    EXPECT_EQ(version[0], 88);
    EXPECT_EQ(version[3], 3);

    EXPECT_EQ(driver.mount('#', volume_.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_NOT_VELLUMARK_DRIVE);
    ASSERT_EQ(driver.mount('m', volume_.path.c_str(), "correct horse", 0, 1, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(wrong_unlock_keys("correct horse"), 0u);

    char letters[16] = {};
    ASSERT_EQ(driver.list_drives(letters, sizeof letters), VE_SUCCESS);
    EXPECT_STREQ(letters, "M");
    char letter = 0;
    ASSERT_EQ(driver.find_drive(&letter, (dir_.path() + "/./v.vmkv").c_str()), VE_SUCCESS);
    EXPECT_EQ(letter, 'M');
    char file[300] = {};
    ASSERT_EQ(driver.get_volume_file(file, sizeof file, 'm'), VE_SUCCESS);
    EXPECT_EQ(std::string(file), canonical_file_name(volume_.path));
    // The driver's own codes come back as they are.
    char cut[5] = {};
    EXPECT_EQ(driver.get_volume_file(cut, sizeof cut, 'M'), 7);
    EXPECT_EQ(std::string(cut), canonical_file_name(volume_.path).substr(0, 4));
    EXPECT_EQ(driver.unmount_drive('Q', 0), VE_NOT_VELLUMARK_DRIVE);
    VolumeRecipe recipe;
    recipe.sectors = 2048;
    const Volume other = make_volume(dir_ / "other.vmkv", recipe);
    EXPECT_EQ(driver.mount('M', other.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_DRIVER_BAD_PARAMETER)
        << "the daemon keeps one volume per letter";
    // A caller that lets the letter move goes on to the first free one.
    driver.let_letter_move(true);
    ASSERT_EQ(driver.mount('M', other.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(driver.mounted_letter(), 'D');
    ASSERT_EQ(driver.list_drives(letters, sizeof letters), VE_SUCCESS);
    EXPECT_STREQ(letters, "MD");
    ASSERT_EQ(driver.unmount_drive('D', 0), VE_SUCCESS);
    driver.let_letter_move(false);

    ASSERT_EQ(driver.unmount_file(volume_.path.c_str(), 1), VE_SUCCESS);
    ASSERT_EQ(driver.list_drives(letters, sizeof letters), VE_SUCCESS);
    EXPECT_STREQ(letters, "");
    ASSERT_EQ(driver.mount('M', volume_.path.c_str(), "correct horse", 1, 0, nullptr, 1, 0), VE_SUCCESS);
    // A lower-case letter names the same drive.
    ASSERT_EQ(driver.unmount_drive('m', 0), VE_SUCCESS);
    ASSERT_EQ(driver.list_drives(letters, sizeof letters), VE_SUCCESS);
    EXPECT_STREQ(letters, "");
    EXPECT_EQ(driver.unmount_file(volume_.path.c_str(), 0), VE_NOT_OPEN);
}

// A volume without a file system gets no drive folder: the open names its decrypted disk,
// found by its slot whatever the letters and the other slots, and a program writing that
// disk keeps the volume open as a file open for writing keeps a drive folder.
TEST_F(Driver95Test, DiskWithoutAFolderIsNamedAndHeldByItsWriter) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    select_platform_profile("9x");
    C_DRIVER_95 driver;
    ASSERT_EQ(driver.present(), 1);
    const std::string disks = dir_ / (std::string("rt/") + VDISK_95_DISK_FOLDER + "/" + VDISK_95_DEVICE);
    expect_writers_hold_the_disk(driver, 'M', disks + "0", [&] {
        ASSERT_EQ(driver.mount('M', volume_.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    });

    // Slot 0 freed again after slots 0 and 1 were taken: the list of drives is "DN", and each
    // letter names its own slot's disk.
    VolumeRecipe recipe;
    recipe.sectors = 2048;
    const Volume second = make_volume(dir_ / "second.vmkv", recipe);
    const Volume third = make_volume(dir_ / "third.vmkv", recipe);
    ASSERT_EQ(driver.mount('M', volume_.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    ASSERT_EQ(driver.mount('N', second.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    ASSERT_EQ(driver.unmount_drive('M', 0), VE_SUCCESS);
    ASSERT_EQ(driver.mount('D', third.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    char letters[16] = {};
    ASSERT_EQ(driver.list_drives(letters, sizeof letters), VE_SUCCESS);
    ASSERT_STREQ(letters, "DN");
    EXPECT_EQ(decrypted_disk_without_folder('N'), disks + "1");
    EXPECT_EQ(decrypted_disk_without_folder('d'), disks + "0");
    EXPECT_EQ(decrypted_disk_without_folder('M'), "") << "no drive is open on M";
    EXPECT_EQ(driver.unmount_drive('*', 0), VE_SUCCESS);
}

TEST_F(Driver95Test, ARunningDaemonIsUsedAsItIs) {
    C_DRIVER_95 first;
    ASSERT_EQ(first.present(), 1);
    std::string pid_before;
    std::ifstream(dir_ / "rt/brnock95.pid") >> pid_before;
    C_DRIVER_95 second;
    ASSERT_EQ(second.present(), 1);
    std::string pid_after;
    std::ifstream(dir_ / "rt/brnock95.pid") >> pid_after;
    EXPECT_EQ(pid_before, pid_after);
}

// Another program's broadcasts on the instance bus: the end of a session, then a user
// change, close every drive.
TEST_F(Driver95Test, EndOfSessionThenUserChangeBroadcastDismounts) {
    if (!InstanceBus::connected()) GTEST_SKIP() << "no session bus";
    C_DRIVER_95 driver;
    ASSERT_EQ(driver.present(), 1);
    ASSERT_EQ(driver.mount('M', volume_.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    const auto drives = [&] {
        char letters[16] = {};
        EXPECT_EQ(driver.list_drives(letters, sizeof letters), VE_SUCCESS);
        return std::string(letters);
    };
    ASSERT_TRUE(InstanceBus::broadcast("WM_USERCHANGED", 0, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(drives(), "M") << "no session had ended";
    ASSERT_TRUE(InstanceBus::broadcast("WM_ENDSESSION", 1, 0));
    ASSERT_TRUE(InstanceBus::broadcast("WM_USERCHANGED", 0, 0));
    for (int i = 0; i < 100 && drives() != ""; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(drives(), "");
}

TEST_F(Driver95Test, StoredOfferIsConfirmed) {
    TestDevices devices;
    test_devices().present_types = {DEVICE_DEEPNET};
    SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice", "7");
    C_DRIVER_95 driver;
    RecordingPrompter prompter;
    prompter.typed = "correct horse";
    prompter.answer = ANSWER_YES;
    ASSERT_EQ(driver.mount('M', volume_.path.c_str(), nullptr, 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(prompter.questions.size(), 1u);
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0], "Your smartcard has been updated to include this volume.");
    EXPECT_EQ(test_devices().entries.size(), 1u);
}

}  // namespace
