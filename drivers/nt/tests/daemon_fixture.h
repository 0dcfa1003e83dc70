// The NT daemon as a child process for tests of what users meet: its runtime and drive
// folders in a temp folder, volumes mounted and formatted through its control sockets,
// and the file-system checks of its disks.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "drivers/common/drive_folders.h"
#include "drivers/nt/tests/driver_fixture.h"

namespace vmk_test {

const std::vector<uint8_t> NOT_FORCED = {0, 0, 0, 0};
const std::vector<uint8_t> FORCED = {1, 0, 0, 0};
const std::vector<uint8_t> LOCK_KEY(TEST_LOCK_KEY, TEST_LOCK_KEY + 8);

inline std::string read_file(const std::string& path) {
    // Whole buffers, not character by character: volumes are megabytes, and the
    // sanitizer build runs the per-character path unoptimized.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    return std::move(bytes).str();
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ASSERT_FALSE(dir_.path.empty());
        ASSERT_EQ(::mkdir((dir_.path + "/rt").c_str(), 0700), 0);
        daemon_ = std::make_unique<Daemon>(dir_.path + "/rt", dir_.path + "/drives");
        ASSERT_TRUE(daemon_->start());
    }
    void TearDown() override {
        if (daemon_) daemon_->stop();
        C_DRIVE_FOLDERS::clean_stale_mounts(dir_.path + "/drives", dir_.path + "/rt/disk",
                                            dir_.path + "/rt/" + LINKED_DRIVES_RECORD);
        EXPECT_TRUE(mounts_below(dir_.path).empty());
    }

    TestVolume make_volume(const std::string& name, uint32_t type = 6, uint32_t cylinders = 64) {
        TestVolume v;
        v.path = dir_.path + "/" + name;
        v.encryption_type = type;
        v.cylinders = cylinders;  // 32 MiB by default
        write_volume(v);
        return v;
    }
    uint32_t mount(const TestVolume& v, char letter, unsigned unit = 0) {
        DeviceClient dev(daemon_->socket(unit));
        const uint32_t s = dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, letter))).status;
        if (s == 0) dev.call(IOCTL_VDISK_LINK_DRIVE);
        return s;
    }
    uint32_t call(uint32_t code, const std::vector<uint8_t>& input = {}, unsigned unit = 0) {
        return DeviceClient(daemon_->socket(unit)).call(code, input).status;
    }
    void format(const TestVolume& v, DISK_FS fs, unsigned unit = 0) {
        std::string out;
        const std::string disk = daemon_->disk(unit);
        if (fs == DISK_FS::FAT)
            ASSERT_EQ(run_program({"mkfs.fat", "-n", "VMKTEST", disk}, &out), 0) << out;
        else
            ASSERT_EQ(run_program({"mkntfs", "-F", "-Q", "-L", "VMKTEST", disk}, &out), 0) << out;
        (void)v;
        ASSERT_EQ(call(IOCTL_VDISK_LINK_DRIVE, {}, unit), 0u);
    }
    void expect_fat_clean(unsigned unit = 0) {
        std::string out;
        EXPECT_EQ(run_program({"fsck.fat", "-n", daemon_->disk(unit)}, &out), 0) << out;
    }
    void expect_clean(DISK_FS fs, unsigned unit = 0) {
        std::string out;
        if (fs == DISK_FS::FAT)
            expect_fat_clean(unit);
        else
            EXPECT_EQ(run_program({"ntfsfix", "-n", daemon_->disk(unit)}, &out), 0) << out;
    }
    // The drive folder, when it is there at all, takes nothing: read-only and empty.
    void expect_no_open_folder(char letter, const std::string& when) {
        const std::string dir = daemon_->drive(letter);
        EXPECT_FALSE(is_live_mount(dir)) << when;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) return;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << when;
        EXPECT_EQ(st.st_mode & 0777, 0500u) << when;
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << when;
    }

    TempDir dir_{"daemon"};
    std::unique_ptr<Daemon> daemon_;
};

}  // namespace vmk_test
