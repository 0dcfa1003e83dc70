// The driver client against a real NT driver daemon: started through the service routines
// in a temp runtime folder, with temp drive folders and temp settings.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sstream>
#include <atomic>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/driver/driver_client.h"
#include "engine/driver/tests/disk_holders.h"
#include "engine/driver/tests/monitor_stand_in.h"
#include "engine/common/settings.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/volume/tests/volume_fixture.h"
#include "engine/prompts/user_interface.h"
#include "platform/disks/vdisk_channel.h"
#include "platform/files/file_names.h"
#include "platform/desktop/instance_bus.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/service_supervisor.h"
#include "platform/processes/services.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/patience.h"

using namespace vmk_test;

namespace {

constexpr uint32_t k_fat_sectors = 8192;  // 4 MiB

// A FAT file system image made by mkfs.fat, as the plain content of a test volume.
std::vector<uint8_t> fat_image(const std::string& scratch) {
    ProgramRunner mkfs;
    EXPECT_EQ(mkfs.start("/usr/sbin/mkfs.fat", {"-C", "-g", "2/32", "-n", "VMKTEST", scratch,
                                                  std::to_string(k_fat_sectors / 2)}),
              0);
    EXPECT_TRUE(mkfs.wait(20000));
    EXPECT_EQ(mkfs.exit_code(), 0);
    std::ifstream in(scratch, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = std::move(bytes).str();
    std::vector<uint8_t> image(text.begin(), text.end());
    std::remove(scratch.c_str());
    return image;
}

bool mounts_below(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + folder) != std::string::npos) return true;
    return false;
}

void process_events_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + vmk_test::patient(std::chrono::seconds(5));
    while (!done() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class DriverClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        // The test stands in for the activity monitor, so that a mount does not start it.
        ASSERT_TRUE(stand_in_for_activity_monitor());
        ASSERT_FALSE(dir_.path().empty());
        ::setenv("VELLUMARK_RUNTIME_DIR", (dir_ / "rt").c_str(), 1);
        ::setenv("VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        set_drives_root(dir_ / "drives");
        std::string program;
        ASSERT_TRUE(service_program(DRIVER_SERVICE_NAME, &program));
        ASSERT_EQ(program, BRNOCKNT_PATH);
        ASSERT_EQ(IsVKDriverRunning(), 0);
        ASSERT_EQ(MakeSureDriverRunning(), 1);
        started_ = true;
        C_UI::silent(0);
    }
    void TearDown() override {
        if (started_) {
            C_DRIVER_NT driver;
            driver.unmount_drive('*', 1);
            EXPECT_TRUE(stop_service(DRIVER_SERVICE_NAME));
            EXPECT_FALSE(mounts_below(dir_.path()));
        }
        set_driver_unit_limit(0);
        C_UI::silent(0);
        set_drives_root("");
        ::unsetenv("VELLUMARK_RUNTIME_DIR");
        ::unsetenv("VELLUMARK_CONFIG_HOME");
        ::unsetenv("VELLUMARK_DRIVES_ROOT");
    }

    Volume fat_volume(const std::string& name, const std::string& password = "correct horse") {
        VolumeRecipe recipe;
        recipe.password = password;
        recipe.sectors = k_fat_sectors;
        recipe.plain_image = fat_image(dir_ / (name + ".img"));
        return make_volume(dir_ / name, recipe);
    }
    Volume blank_volume(const std::string& name) {
        VolumeRecipe recipe;
        recipe.sectors = 2048;
        return make_volume(dir_ / name, recipe);
    }
    std::string serial_of(const std::string& path) {
        C_HEADER h;
        EXPECT_EQ(h.open(path.c_str(), 1), VE_SUCCESS);
        char serial[16] = {};
        h.GetSerialNumberString(serial, sizeof serial);
        return serial;
    }
    std::string drives() {
        char letters[32] = {};
        EXPECT_EQ(driver_.list_drives(letters, sizeof letters), VE_SUCCESS);
        return letters;
    }

    TempDir dir_;
    bool started_ = false;
    C_DRIVER_NT driver_;
};

TEST_F(DriverClientTest, MountListFindAndCloseByLetterFileAndStar) {
    const Volume a = fat_volume("a.vmkv");
    const Volume b = fat_volume("b.vmkv");
    C_DRIVER_NT driver;
    ASSERT_EQ(driver.present(), 1);
    uint16_t version[4] = {};
    EXPECT_EQ(driver.get_version(version), 1);
    EXPECT_EQ(version[0], 88);

    int grace = -1;
    ASSERT_EQ(driver.mount('m', a.path.c_str(), "correct horse", 0, 0, &grace, 1, 0), VE_SUCCESS);
    EXPECT_EQ(grace, 0);
    // The drive folder shows the volume's file system.
    struct stat st {};
    ASSERT_EQ(::stat((drive_folder('M') + "/.").c_str(), &st), 0);
    std::ofstream((drive_folder('M') + "/hello.txt").c_str()) << "hello";
    ASSERT_EQ(driver.mount('N', b.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(drives(), "MN");

    // A second client knows nothing the first one kept: the daemon holds the drives.
    C_DRIVER_NT second;
    char letters[8] = {};
    ASSERT_EQ(second.list_drives(letters, sizeof letters), VE_SUCCESS);
    EXPECT_STREQ(letters, "MN");
    char letter = 0;
    // Another spelling of the same file finds it; a file differing only in case does not.
    const std::string other_spelling = dir_.path() + "/./sub/../b.vmkv";
    ASSERT_EQ(second.find_drive(&letter, other_spelling.c_str()), VE_SUCCESS);
    EXPECT_EQ(letter, 'N');
    EXPECT_EQ(second.find_drive(&letter, (dir_ / "A.vmkv").c_str()), VE_NOT_OPEN);
    char file[300] = {};
    ASSERT_EQ(second.get_volume_file(file, sizeof file, 'm'), VE_SUCCESS);
    EXPECT_EQ(std::string(file), canonical_file_name(a.path));
    EXPECT_EQ(second.get_volume_file(file, sizeof file, 'Q'), VE_NOT_OPEN);
    // Two letters in a two-byte buffer: the first letter and 5.
    char small[2] = {};
    EXPECT_EQ(second.list_drives(small, sizeof small), VE_INTERNAL);
    EXPECT_STREQ(small, "M");

    // The lower-case letter closes M:.
    EXPECT_EQ(second.unmount_drive('m', 0), VE_SUCCESS);
    EXPECT_EQ(drives(), "N");
    EXPECT_EQ(second.unmount_drive('M', 0), VE_NOT_VELLUMARK_DRIVE);
    EXPECT_EQ(second.unmount_file(a.path.c_str(), 0), VE_NOT_OPEN);

    // Closed by file under another spelling; what was written is in the volume.
    ASSERT_EQ(second.unmount_file(other_spelling.c_str(), 0), VE_SUCCESS);
    EXPECT_EQ(drives(), "");
    ASSERT_EQ(driver.mount('M', a.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    {
        std::ifstream in(drive_folder('M') + "/hello.txt");
        std::string text;
        in >> text;
        EXPECT_EQ(text, "hello");
    }
    ASSERT_EQ(driver.mount('N', b.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);

    EXPECT_EQ(driver.unmount_drive('*', 0), VE_SUCCESS);
    EXPECT_EQ(drives(), "");
    EXPECT_EQ(driver.unmount_drive('*', 0), VE_SUCCESS);
}

TEST_F(DriverClientTest, RefusalsLeaveNothingOpen) {
    // A letter that is no letter is refused before the file is looked at.
    EXPECT_EQ(driver_.mount('1', (dir_ / "missing.vmkv").c_str(), "x", 0, 0, nullptr, 1, 0), VE_NOT_VELLUMARK_DRIVE);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.vmkv"));

    const Volume a = fat_volume("a.vmkv");
    EXPECT_EQ(driver_.mount('M', a.path.c_str(), "wrong", 0, 0, nullptr, 1, 0), VE_WRONG_PASSWORD);
    C_UI::silent(1);
    EXPECT_EQ(driver_.mount('M', a.path.c_str(), nullptr, 0, 0, nullptr, 1, 0), VE_PASSWORD_MISSING);
    C_UI::silent(0);
    RecordingPrompter prompter;  // the person cancels
    EXPECT_EQ(driver_.mount('M', a.path.c_str(), nullptr, 0, 0, nullptr, 1, 0), VE_CANCELLED);
    ASSERT_EQ(prompter.prompts.size(), 1u);
    EXPECT_EQ(prompter.prompts[0], "Open a.vmkv on M:");
    EXPECT_EQ(drives(), "");

    // The same volume twice: the open volume's header cannot be opened again (114, whose
    // text names this case), and the first drive stays.
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(driver_.mount('N', a.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_CANNOT_OPEN_FILE);
    EXPECT_EQ(drives(), "M");
}

// Two clients may pick the same free letter: the driver gives it to the first. The other
// is told the drive is in use, or, when it lets the letter move, goes on to the next free
// letter and says which.
TEST_F(DriverClientTest, ALetterTakenFirstIsInUseOrMovesOn) {
    const Volume a = fat_volume("a.vmkv");
    const Volume b = fat_volume("b.vmkv");
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(driver_.mounted_letter(), 'M');
    EXPECT_EQ(driver_.mount('M', b.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_DRIVE_IN_USE);
    EXPECT_EQ(drives(), "M");

    driver_.let_letter_move(true);
    ASSERT_EQ(driver_.mount('M', b.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(driver_.mounted_letter(), 'D');
    EXPECT_EQ(drives(), "MD");
    EXPECT_TRUE(drive_letter_exists('D' - 'A'));
}

TEST_F(DriverClientTest, NoUnitToBeHadIs139) {
    set_driver_unit_limit(1);
    const Volume a = fat_volume("a.vmkv");
    const Volume b = fat_volume("b.vmkv");
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(driver_.mount('N', b.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_CANNOT_CREATE_DEVICE);
    // A unit of the other kind is made when asked for.
    set_driver_unit_limit(0);
    ASSERT_EQ(driver_.mount('N', b.path.c_str(), "correct horse", 0, 1, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(drives(), "MN");
}

// Clients that open volumes at once on a driver with no unit to spare each add one, and
// take whichever is free when they look again: each gets a unit, however the adds and
// the looks interleave.
TEST_F(DriverClientTest, ClientsOpeningAtOnceEachGetAUnit) {
    constexpr int k_clients = 20;
    std::vector<Volume> volumes;
    for (int i = 0; i < k_clients; ++i) volumes.push_back(fat_volume("v" + std::to_string(i) + ".vmkv"));
    std::atomic<int> ready{0};
    std::vector<VOLUME_ERROR> results(k_clients, VE_SUCCESS);
    std::vector<std::thread> clients;
    for (int i = 0; i < k_clients; ++i)
        clients.emplace_back([&, i] {
            C_DRIVER_NT driver;
            ready.fetch_add(1);
            while (ready.load() < k_clients) std::this_thread::yield();
            results[i] = driver.mount(static_cast<char>('D' + i), volumes[i].path.c_str(), "correct horse", 0, 0,
                                      nullptr, 1, 0);
        });
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < k_clients; ++i) EXPECT_EQ(results[i], VE_SUCCESS) << "client " << i;
    EXPECT_EQ(drives().size(), static_cast<size_t>(k_clients)) << drives();
}

TEST_F(DriverClientTest, OpenFilesRefuseTheCloseUntilForced) {
    const Volume a = fat_volume("a.vmkv");
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    const int fd = ::open((drive_folder('M') + "/busy.txt").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(driver_.unmount_drive('M', 0), VE_FILES_OPEN);
    EXPECT_EQ(drives(), "M");
    EXPECT_EQ(driver_.unmount_drive('M', 1), VE_SUCCESS);
    ::close(fd);
    EXPECT_EQ(drives(), "");
}

// A disk without a file system opens without a drive folder: its decrypted disk is there
// for mkfs, and no folder takes files in the clear.
TEST_F(DriverClientTest, UnformattedDiskOpensWithoutAFolder) {
    const Volume blank = blank_volume("blank.vmkv");
    ASSERT_EQ(driver_.mount('M', blank.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(drives(), "M");
    EXPECT_FALSE(std::filesystem::exists(drive_folder('M')));
    const std::string disk = decrypted_disk_without_folder('M');
    ASSERT_FALSE(disk.empty());
    EXPECT_EQ(C_DRIVER_NT::decrypted_disk('m'), disk);
    EXPECT_EQ(driver_.unmount_drive('M', 0), VE_SUCCESS);
    EXPECT_EQ(drives(), "");
}

// Without a drive folder the decrypted disk is the drive: a program writing it keeps the
// volume open as a file open for writing keeps a drive folder.
TEST_F(DriverClientTest, WriterOfTheDecryptedDiskKeepsTheVolumeOpen) {
    const Volume blank = blank_volume("blank.vmkv");
    expect_writers_hold_the_disk(driver_, 'M', vdisk_disk_path("Brennock0"), [&] {
        ASSERT_EQ(driver_.mount('M', blank.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    });
}

TEST_F(DriverClientTest, AnotherMountAtTheDriveFolderIsNotTheDrive) {
    if (::geteuid() != 0) GTEST_SKIP() << "binding a folder needs root";
    const std::string folder = drive_folder('M');
    const std::string elsewhere = dir_ / "elsewhere";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(::mount(elsewhere.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    const Volume blank = blank_volume("blank.vmkv");
    // Someone else's mount holds the letter: the drive is in use, and nothing is mounted.
    EXPECT_EQ(driver_.mount('M', blank.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_DRIVE_IN_USE);
    EXPECT_EQ(drives(), "");
    EXPECT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
}

// Two clients that open at the same moment may both find the same unit free; the one
// that loses the race takes the next free unit.
TEST_F(DriverClientTest, OpensAtTheSameMomentAllSucceed) {
    const Volume volumes[2] = {fat_volume("a.vmkv"), fat_volume("b.vmkv")};
    const char letters[2] = {'M', 'N'};
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> waiting{2};
        VOLUME_ERROR results[2] = {VE_FAILED, VE_FAILED};
        const auto open = [&](int i) {
            C_DRIVER_NT driver;
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            results[i] = driver.mount(letters[i], volumes[i].path.c_str(), "correct horse", 0, 0, nullptr, 1, 0);
        };
        std::thread first(open, 0), second(open, 1);
        first.join();
        second.join();
        EXPECT_EQ(results[0], VE_SUCCESS) << "round " << round;
        EXPECT_EQ(results[1], VE_SUCCESS) << "round " << round;
        EXPECT_EQ(driver_.unmount_drive('*', 0), VE_SUCCESS);
    }
}

// A file system no folder can serve is reached at its decrypted disk, for repair tools;
// the drive is open and closes as any other.
TEST_F(DriverClientTest, FileSystemThatCannotBeServedOpensAtItsDisk) {
    // A boot sector that claims FAT but holds nothing a FAT driver can mount.
    VolumeRecipe recipe;
    recipe.sectors = 2048;
    recipe.plain_image.assign(512, 0);
    std::memcpy(recipe.plain_image.data() + 54, "FAT16   ", 8);
    recipe.plain_image[510] = 0x55;
    recipe.plain_image[511] = 0xAA;
    const Volume broken = make_volume(dir_ / "broken.vmkv", recipe);
    EXPECT_EQ(driver_.mount('M', broken.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(drives(), "M");
    EXPECT_FALSE(std::filesystem::exists(drive_folder('M'))) << "no folder takes files in the clear";
    const std::string disk = decrypted_disk_without_folder('M');
    ASSERT_FALSE(disk.empty());
    std::ifstream in(disk, std::ios::binary);
    std::vector<char> sector(512);
    ASSERT_TRUE(in.read(sector.data(), sector.size()));
    EXPECT_EQ(std::string(sector.data() + 54, 8), "FAT16   ") << "the decrypted disk, for repair";
    char letter = 0;
    EXPECT_EQ(driver_.find_drive(&letter, broken.path.c_str()), VE_SUCCESS);
    EXPECT_EQ(letter, 'M');
    EXPECT_EQ(driver_.unmount_drive('M', 0), VE_SUCCESS);
    EXPECT_EQ(drives(), "");
    EXPECT_EQ(decrypted_disk_without_folder('M'), "");
}

// An NTFS disk ntfs-3g cannot serve gets no folder, and that is a failure told with its
// likely cause, not a success: nothing else would tell the person that their files are not
// there.
TEST_F(DriverClientTest, NtfsThatCannotBeServedFailsWith136AndSaysWhy) {
    VolumeRecipe recipe;
    recipe.sectors = 2048;
    recipe.plain_image.assign(512, 0);
    std::memcpy(recipe.plain_image.data() + 3, "NTFS    ", 8);
    recipe.plain_image[510] = 0x55;
    recipe.plain_image[511] = 0xAA;
    const Volume broken = make_volume(dir_ / "ntfs.vmkv", recipe);
    EXPECT_EQ(driver_.mount('N', broken.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_CANNOT_OPEN_VOLUME);
    EXPECT_NE(last_mount_note().find("ntfs-3g"), std::string::npos) << last_mount_note();
    EXPECT_EQ(last_mount_note().find('\n'), std::string::npos);
    EXPECT_EQ(drives(), "") << "a failed open leaves nothing open";
    EXPECT_FALSE(std::filesystem::exists(drive_folder('N')));
    // The note belongs to that failure only.
    const Volume fat = fat_volume("after.vmkv");
    EXPECT_EQ(driver_.mount('N', fat.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(last_mount_note(), "");
    EXPECT_EQ(driver_.unmount_drive('N', 0), VE_SUCCESS);
}

// Killed, the daemon lets go of its volumes only once it is gone; an open that comes at once
// waits for that and for a new daemon, and never finds the volume in use (114).
TEST_F(DriverClientTest, OpenRightAfterTheDaemonWasKilledSucceeds) {
    const Volume v = fat_volume("crash.vmkv");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(driver_.mount('K', v.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
        std::string program;
        ASSERT_TRUE(service_program(DRIVER_SERVICE_NAME, &program));
        ServiceSupervisor daemon("brnocknt", program);
        int pid = -1;
        ASSERT_TRUE(daemon.running(&pid));
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        C_DRIVER_NT after;
        EXPECT_EQ(after.mount('K', v.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
        EXPECT_TRUE(daemon.running(&pid));
        EXPECT_EQ(drives(), "K");
        EXPECT_EQ(after.unmount_drive('K', 0), VE_SUCCESS);
    }
}

TEST_F(DriverClientTest, PasswordKeptOnTheDeviceOpensWithoutPromptOrOffer) {
    TestDevices devices;
    test_devices().present_types = {DEVICE_ETOKEN};
    SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice", "3");
    const Volume a = fat_volume("a.vmkv", "kept on card");
    const std::string serial = serial_of(a.path);
    test_devices().entries[serial.substr(0, 8)] = {"kept on card", "", "a.vmkv"};
    RecordingPrompter prompter;

    ASSERT_EQ(driver_.mount('M', a.path.c_str(), nullptr, 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_TRUE(prompter.prompts.empty());
    EXPECT_TRUE(prompter.questions.empty());
    EXPECT_EQ(IsVolumeSmartcardPromptSuppressed(serial.c_str()), 0);
    EXPECT_EQ(driver_.unmount_drive('M', 0), VE_SUCCESS);

    // A later attempt does not ask the device: the person types.
    prompter.typed = "kept on card";
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), nullptr, 0, 0, nullptr, 2, 0), VE_SUCCESS);
    EXPECT_EQ(prompter.prompts.size(), 1u);
    EXPECT_TRUE(prompter.questions.empty());
}

TEST_F(DriverClientTest, OfferToKeepTheTypedPassword) {
    TestDevices devices;
    test_devices().present_types = {DEVICE_ETOKEN};
    SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice", "3");
    const Volume a = fat_volume("a.vmkv", "typed one");
    const Volume b = fat_volume("b.vmkv", "typed two");
    const std::string serial_a = serial_of(a.path), serial_b = serial_of(b.path);
    RecordingPrompter prompter;

    // Suppressed for this serial: opened without the question.
    ASSERT_EQ(SetVolumeSmartcardPromptSuppressed(serial_a.c_str(), 1), 1);
    prompter.typed = "typed one";
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), nullptr, 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(prompter.prompts.size(), 1u);
    EXPECT_TRUE(prompter.questions.empty());
    EXPECT_TRUE(test_devices().entries.empty());

    // Not suppressed: asked once; Yes stores the entry; never asked again.
    prompter.typed = "typed two";
    prompter.answer = ANSWER_YES;
    ASSERT_EQ(driver_.mount('N', b.path.c_str(), nullptr, 0, 0, nullptr, 1, 0), VE_SUCCESS);
    ASSERT_EQ(prompter.questions.size(), 1u);
    EXPECT_EQ(prompter.questions[0],
              "Would you like Vellumark to add the password for this volume to your smartcard?\r\rVolume file: b.vmkv");
    ASSERT_EQ(test_devices().entries.count(serial_b.substr(0, 8)), 1u);
    EXPECT_EQ(test_devices().entries[serial_b.substr(0, 8)].password, "typed two");
    EXPECT_EQ(test_devices().entries[serial_b.substr(0, 8)].volume_file, "b.vmkv");
    EXPECT_TRUE(prompter.messages.empty());
    EXPECT_EQ(IsVolumeSmartcardPromptSuppressed(serial_b.c_str()), 1);
}

TEST_F(DriverClientTest, FailedStoreIsReportedAndNotOfferedAgain) {
    TestDevices devices;
    test_devices().present_types = {DEVICE_ETOKEN};
    test_devices().writes_fail = true;
    SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice", "3");
    const Volume a = fat_volume("a.vmkv");
    RecordingPrompter prompter;
    prompter.typed = "correct horse";
    prompter.answer = ANSWER_YES;
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), nullptr, 0, 0, nullptr, 1, 0), VE_SUCCESS);
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0], "Smartcard has not been updated.");
    ASSERT_EQ(driver_.unmount_drive('M', 0), VE_SUCCESS);
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), nullptr, 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(prompter.questions.size(), 1u);
}

TEST_F(DriverClientTest, ArrivalAndRemovalAreBroadcast) {
    if (!InstanceBus::connected()) GTEST_SKIP() << "no session bus";
    InstanceBus bus;
    std::vector<std::pair<uint64_t, int64_t>> seen;
    ASSERT_TRUE(bus.listen(DEVICE_CHANGE_MESSAGE, [&](uint64_t w, int64_t l) { seen.emplace_back(w, l); }));
    const Volume a = fat_volume("a.vmkv");
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    ASSERT_EQ(driver_.unmount_drive('M', 0), VE_SUCCESS);
    process_events_until([&] { return seen.size() >= 3; });
    const std::vector<std::pair<uint64_t, int64_t>> expected = {
        {DBT_DEVICEARRIVAL, 1 << 12}, {DBT_DEVICEREMOVEPENDING, 1 << 12}, {DBT_DEVICEREMOVECOMPLETE, 1 << 12}};
    EXPECT_EQ(seen, expected);
}

TEST_F(DriverClientTest, ClosingTheLastDriveClosesTheLogoffMonitor) {
    if (!InstanceBus::connected()) GTEST_SKIP() << "no session bus";
    // Another program owns the monitor's class and tells of every post it gets.
    InstanceBus bus;
    std::vector<int64_t> posts;  // the message numbers
    ASSERT_TRUE(bus.listen("PeerGot", [&](uint64_t, int64_t l) { posts.push_back(l); }));
    ProgramRunner monitor;
    ASSERT_EQ(monitor.start(INSTANCE_BUS_PEER, {"own", LOGOFF_MONITOR_CLASS}), 0);
    process_events_until([] { return InstanceBus::find_window(LOGOFF_MONITOR_CLASS); });
    ASSERT_TRUE(InstanceBus::find_window(LOGOFF_MONITOR_CLASS));

    EXPECT_EQ(driver_.unmount_drive('*', 0), VE_SUCCESS);
    process_events_until([&] { return !posts.empty(); });
    EXPECT_EQ(posts, std::vector<int64_t>{WM_CLOSE_MESSAGE});

    const Volume a = fat_volume("a.vmkv");
    const Volume b = fat_volume("b.vmkv");
    ASSERT_EQ(driver_.mount('M', a.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    ASSERT_EQ(driver_.mount('N', b.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_SUCCESS);
    posts.clear();
    ASSERT_EQ(driver_.unmount_drive('M', 0), VE_SUCCESS);
    ASSERT_EQ(driver_.unmount_drive('N', 0), VE_SUCCESS);
    process_events_until([&] { return !posts.empty(); });
    // Only the close that left no drive open tells the monitor to go.
    EXPECT_EQ(posts, std::vector<int64_t>{WM_CLOSE_MESSAGE});

    InstanceBus::post(LOGOFF_MONITOR_CLASS, 6966, 0, 0);  // the peer's own end message
    EXPECT_TRUE(monitor.wait(5000));
}

TEST(DriverError, StatusWordsBecomeResultCodes) {
    const struct {
        uint32_t status;
        VOLUME_ERROR expected;
    } cases[] = {
        {0xE000006A, VE_DRIVER_BAD_PARAMETER},  // the driver's own 106
        {0xE0000086, VE_FILES_OPEN},
        {0x20000083, VE_NOT_VELLUMARK_DRIVE},   // customer bit alone
        {0xE0010086, VE_FILES_OPEN},            // only the low 16 bits count
        {0xC0000001, VE_DRIVER_COMM},           // an ordinary failure
        {0xC000000E, VE_DRIVER_COMM},
        {0x80000005, VE_DRIVER_COMM},
        {0x00000005, VE_DRIVER_COMM},
    };
    for (const auto& c : cases) EXPECT_EQ(DRIVER_ERROR(c.status), c.expected) << std::hex << c.status;
}

// A runtime folder the daemon must refuse (a link, open to others, another user's) is a
// permission fault, not a missing driver.
TEST(DriverClientWithoutDaemon, RefusedRuntimeFolderIsAPermissionFault) {
    TempDir dir;
    const std::string real = dir / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const struct {
        const char* what;
        std::function<bool(const std::string&)> make;
        VOLUME_ERROR expected;
    } cases[] = {
        {"missing, made on demand", [](const std::string&) { return true; }, VE_DRIVER_NOT_INSTALLED},
        {"a link", [&](const std::string& p) { return ::symlink(real.c_str(), p.c_str()) == 0; }, VE_PERMISSION_DENIED},
        {"open to others",
         [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0755) == 0; },
         VE_PERMISSION_DENIED},
        {"another user's",
         [](const std::string& p) {
             return ::geteuid() == 0 && ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
         },
         VE_PERMISSION_DENIED},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string runtime = dir / ("rt" + std::to_string(n++));
        if (!c.make(runtime)) continue;  // another user's folder needs root
        ::setenv("VELLUMARK_RUNTIME_DIR", runtime.c_str(), 1);
        C_DRIVER_NT driver;
        EXPECT_EQ(driver.present(), 0) << c.what;
        EXPECT_EQ(driver.absent_result(), c.expected) << c.what;
    }
    ::unsetenv("VELLUMARK_RUNTIME_DIR");
}

TEST(DriverClientWithoutDaemon, NothingAnswers) {
    TempDir dir;
    ::setenv("VELLUMARK_RUNTIME_DIR", (dir / "rt").c_str(), 1);
    EXPECT_EQ(IsVKDriverRunning(), 0);
    C_DRIVER_NT driver;
    EXPECT_EQ(driver.present(), 0);
    EXPECT_EQ(driver.get_version(nullptr), 0);
    EXPECT_EQ(driver.unmount_drive('*', 0), VE_NOT_VELLUMARK_DRIVE);
    char letters[4] = "x";
    EXPECT_EQ(driver.list_drives(letters, sizeof letters), VE_SUCCESS);
    EXPECT_STREQ(letters, "");
    ::unsetenv("VELLUMARK_RUNTIME_DIR");
}

// With no monitor on the session bus, a lock-down request starts the monitor of the
// caller's own program folder with the request on its line. The caller is copied into a
// folder beside a stand-in monitor that writes down its arguments.
TEST(LockDownWithoutMonitor, StartsTheMonitorWithTheRequest) {
    if (!vmk_test::have_outside_tool("dbus-run-session")) GTEST_SKIP() << "dbus-run-session needed";
    TempDir dir;
    const std::string caller = dir / "lockdown_caller";
    std::filesystem::copy_file(LOCKDOWN_CALLER_PATH, caller);
    const std::string monitor = dir / "vmkwatch";
    {
        std::ofstream script(monitor);
        script << "#!/bin/sh\nprintf '%s ' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n";
    }
    ::chmod(monitor.c_str(), 0755);
    // The copy finds the system's library where the build put it.
    const std::string library_dir = VMKCORE_DIR;
    const struct {
        const char* flag;
        const char* line;
    } cases[] = {{"1", "/run /suspend "}, {"0", "/run /lockdown "}};
    for (const auto& c : cases) {
        std::filesystem::remove(monitor + ".args");
        // A session bus of its own: no monitor owns its class there.
        ASSERT_EQ(vmk_test::run_quietly("LD_LIBRARY_PATH='" + library_dir + "' " + VMK_ON_OWN_BUS + " -- '" + caller +
                                        "' " + c.flag),
                  0)
            << c.flag;
        std::string seen;
        for (int i = 0; i < 500 && seen.empty(); ++i) {
            std::ifstream args(monitor + ".args");
            std::getline(args, seen);
            if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(seen, c.line) << "flag " << c.flag;
    }
}

}  // namespace
