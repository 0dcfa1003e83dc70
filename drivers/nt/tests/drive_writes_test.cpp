// What a FAT drive folder of the NT daemon acknowledges is on its volume: a copy past the
// free space fails, files fsynced one by one until the drive is full are whole, a lock
// neither lets a write through nor loses one it acknowledged, and the repair after a crash
// never cuts a file of nearly 4 GiB. The disks are checked afterwards with fsck.fat -n and
// mtools.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

#include "ciphers/encryption_type.h"
#include "drivers/fat/tests/acknowledged_writes.h"
#include "drivers/nt/tests/daemon_fixture.h"

namespace {

using namespace vmk_test;
using namespace vmk_ack;

class DriveWrites : public DaemonTest {
protected:
    // The volume mounted on unit 0 with a fresh FAT (mkfs.fat with args) at its letter.
    void fat_drive(const TestVolume& v, char letter, std::vector<std::string> args) {
        ASSERT_EQ(mount(v, letter), 0u);
        args.insert(args.begin(), "mkfs.fat");
        args.push_back(daemon_->disk(0));
        std::string out;
        ASSERT_EQ(run_program(args, &out), 0) << out;
        ASSERT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
        ASSERT_TRUE(is_live_mount(daemon_->drive(letter)));
    }

    // Dismounts, mounts again without a drive folder and reads the disk with the outside
    // tools: fsck.fat finds nothing, mtools reads each file as given.
    void expect_on_disk(const TestVolume& v, char letter, const std::map<std::string, std::string>& files) {
        ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
        ASSERT_EQ(DeviceClient(daemon_->socket(0)).call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, letter))).status,
                  0u);
        expect_fat_clean();
        const std::string copy = dir_.path + "/mcopy.out";
        for (const auto& [name, data] : files) {
            std::string out;
            ASSERT_EQ(run_program({"mcopy", "-n", "-o", "-i", daemon_->disk(0), "::/" + name, copy}, &out), 0)
                << name << out;
            EXPECT_TRUE(read_file(copy) == data) << name;
        }
    }
};

// A filler leaves 50,000 bytes free, then cp copies 200,000 bytes in: cp fails, and the
// filler is whole.
TEST_F(DriveWrites, CopyPastTheFreeSpaceFails) {
    const TestVolume v = make_volume("copy.vmkv", ET_AES256, 16);
    fat_drive(v, 'C', {"-F", "16", "-s", "1"});
    const std::string drive = daemon_->drive('C');
    const std::string filler = seeded_bytes(free_bytes(drive) - 50000, 1);
    ASSERT_EQ(write_whole(drive + "/filler.bin", filler, O_WRONLY), "");
    ::sync();
    const std::string source = dir_.path + "/copy.bin";
    std::ofstream(source, std::ios::binary) << seeded_bytes(200000, 2);
    std::string out;
    EXPECT_NE(run_program({"cp", source, drive + "/copy.bin"}, &out), 0) << "cp acknowledged a copy that does not fit";
    EXPECT_NE(out.find(std::strerror(ENOSPC)), std::string::npos) << out;
    expect_on_disk(v, 'C', {{"filler.bin", filler}});
}

// Files of 1,500,000 bytes, each written and fsynced, until the drive is full: the one that
// does not fit fails at a write, every one before it is whole.
TEST_F(DriveWrites, FilesFsyncedOneByOneUntilFull) {
    const TestVolume v = make_volume("fill.vmkv", ET_AES256, 24);
    fat_drive(v, 'F', {"-F", "16", "-s", "1"});
    const S_FILL fill = fill_with_files(daemon_->drive('F'), 1500000, O_WRONLY);
    expect_full(fill);
    EXPECT_GE(fill.kept.size(), 7u);
    expect_on_disk(v, 'F', fill.kept);
}

// A process keeps rewriting a file when the drive is locked: from the lock on its writes
// fail, a reader gets no page it had cached, and after the unlock every write that was
// acknowledged is in the file. Once written straight through, once through the kernel's
// cache.
TEST_F(DriveWrites, LockNeverSwallowsAWrite) {
    const TestVolume v = make_volume("lock.vmkv", ET_AES256);
    fat_drive(v, 'L', {});
    for (const int flags : {O_WRONLY, O_RDWR}) {
        SCOPED_TRACE(flags == O_WRONLY ? "written through" : "cached");
        C_SLOT_WRITER::expect_lock_keeps_writes(
            daemon_->drive('L') + "/slots" + std::to_string(flags) + ".bin", flags,
            [&] { ASSERT_EQ(call(IOCTL_VDISK_LOCK), 0u); },
            [&] {
                ASSERT_EQ(call(IOCTL_VDISK_LOCK, LOCK_KEY), 0u);
                ASSERT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
                ASSERT_TRUE(is_live_mount(daemon_->drive('L')));
            });
    }
    expect_on_disk(v, 'L', {});
}

// A FAT volume a crash left in use is repaired with fsck.fat before it is served, and that
// tool cuts a file of nearly 4 GiB to nothing (it counts the file's 4 GiB chain as empty).
// Such a volume is served read-only instead, its file whole.
TEST_F(DriveWrites, RepairNeverCutsAFileOfNearly4GiB) {
    constexpr uint32_t limit = 0xFFFFFFFFu;
    const TestVolume v = make_volume("big.vmkv", ET_AES256, 8400);  // 4.1 GiB, sparse
    fat_drive(v, 'B', {"-F", "32", "-s", "64"});
    const std::string drive = daemon_->drive('B');
    ASSERT_EQ(write_whole(drive + "/max.bin", "", O_WRONLY), "");
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    DeviceClient dev(daemon_->socket(0));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'B'))).status, 0u);
    give_sizes(daemon_->disk(0), {{"MAX     BIN", limit}}, true);

    ASSERT_EQ(dev.call(IOCTL_VDISK_LINK_DRIVE).status, 0u);
    ASSERT_TRUE(is_live_mount(drive));
    struct stat st {};
    ASSERT_EQ(::stat((drive + "/max.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, limit);
    errno = 0;
    EXPECT_LT(::open((drive + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
    EXPECT_EQ(errno, EROFS) << "served as it is, not read-only";

    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'B'))).status, 0u);
    std::string out;
    ASSERT_EQ(run_program({"mdir", "-i", daemon_->disk(0), "::/max.bin"}, &out), 0) << out;
    EXPECT_NE(out.find(std::to_string(limit)), std::string::npos) << out;
}

}  // namespace
