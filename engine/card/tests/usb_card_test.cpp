// Cards on USB sticks. A stick is a FAT image served by our own FAT server (no loop device
// needed), made a USB disk with a serial in a fake sysfs tree (VELLUMARK_SYSFS_ROOT).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "engine/card/smart_file.h"
#include "platform/disks/host_drives.h"
#include "platform/disks/usb_disk.h"
#include "platform/tests/fat_drive_server.h"
#include "platform/tests/outside_tool.h"
#include "platform/tests/test_util.h"

namespace fs = std::filesystem;
using namespace vmk_test;

namespace {

int run(const std::string& command) { return run_quietly(command); }

// Each test gets its own temp folder, holding the stick images, their mount folders and the fake
// sysfs tree. A stick is made in two steps: serve() mounts it, then mark() gives that mount a disk
// entry. Members go in reverse order of declaration, so the servers are destroyed before the
// environment override and the folder they work in.
class UsbCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp() also keeps the test body from running.
        if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
        sys_ = dir_ / "sys";
        env_ = std::make_unique<ScopedEnv>("VELLUMARK_SYSFS_ROOT", sys_.c_str());
        fs::create_directories(sys_ + "/block");
        fs::create_directories(sys_ + "/dev/block");
    }

    // A FAT drive of kb kilobytes with 512-byte clusters, served at <temp>/<name>.
    std::string serve(const std::string& name, int kb = 2048) {
        const std::string image = dir_ / (name + ".img");
        const std::string folder = dir_ / name;
        fs::create_directories(folder);
        // One sector of 512 bytes per cluster. -C creates the image file, and the count behind it
        // is in kilobytes, so the default 2048 makes a 2 MB stick.
        EXPECT_EQ(run(vmk_test::outside_tool("mkfs.fat") + " -s 1 -S 512 -C '" + image + "' " + std::to_string(kb)), 0);
        servers_.push_back(std::make_unique<FatDriveServer>(VMKFATDRIVE_PATH));
        // ASSERT_ macros need a function returning void, so a failure here is recorded and the
        // test runs on with the folder name.
        EXPECT_TRUE(servers_.back()->start(image, folder)) << "vmkfatdrive did not serve " << folder;
        return folder;
    }

    // Makes the mount at folder a disk in the fake sysfs tree: on USB with the serial, or
    // a fixed disk when the serial is null.
    void mark(const std::string& folder, const std::string& disk, const char* serial, int port) {
        struct stat st {};
        // The device number is that of whatever is mounted at the folder now, so serve() must come
        // first; before it, the number would be that of the file system holding the temp folder. A
        // failed ASSERT_ leaves mark() but not the test that called it.
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        const std::string bus = "devices/pci0000:00/0000:00:14.0";
        // Port 1 gives .../usb1/1-1/1-1:1.0/host1/target0:0:0/0:0:0:0. Sticks in one test need
        // different ports, or they would share a directory and with it a serial.
        const std::string scsi = serial ? bus + "/usb1/1-" + std::to_string(port) + "/1-" + std::to_string(port) +
                                              ":1.0/host" + std::to_string(port) + "/target0:0:0/0:0:0:0"
                                        : bus + "/ata1/host0/target0:0:0/0:0:0:0";
        const std::string block = scsi + "/block/" + disk;
        fs::create_directories(sys_ + "/" + block);
        // The value is padded with blanks and ends in a line break; the identify test expects
        // plain "Flash Disk" from it.
        write_file(sys_ + "/" + scsi + "/model", "Flash Disk      \n");
        // A relative link counts from the directory it lies in: two levels above block/<disk> is
        // the SCSI directory that holds the model.
        fs::create_directory_symlink("../..", sys_ + "/" + block + "/device");
        write_file(sys_ + "/" + block + "/removable", serial ? "1\n" : "0\n");
        if (serial) {
            // The serial lies four levels above the SCSI directory, at the USB device itself, so a
            // reader has to climb from the disk to find it. A fixed disk has no such directory
            // above it.
            const std::string usb = sys_ + "/" + bus + "/usb1/1-" + std::to_string(port);
            write_file(usb + "/idVendor", "0951\n");
            write_file(usb + "/serial", std::string(serial) + "\n");
        }
        fs::create_directory_symlink("../" + block, sys_ + "/block/" + disk);
        // The link's name is the mount's "major:minor" number, which is what ties the mounted
        // folder to this disk.
        fs::create_directory_symlink("../../" + block, sys_ + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                                           std::to_string(minor(st.st_dev)));
    }

    // Removes the link and not what it points to: the device directory and the dev/block link
    // stay, so the disk merely drops out of the list.
    void unlist(const std::string& disk) { fs::remove(sys_ + "/block/" + disk); }

    TempDir dir_;
    std::string sys_;
    std::unique_ptr<ScopedEnv> env_;
    std::vector<std::unique_ptr<FatDriveServer>> servers_;
};

TEST_F(UsbCardTest, IdentifyTellsAUsbStickFromOtherMounts) {
    const std::string stick = serve("stick");
    // A FAT mount of the same kind, but never passed to mark(): what sets the two apart is sysfs,
    // not the file system.
    const std::string plain = serve("plain");
    mark(stick, "sdb", "0123456789AB", 1);

    C_USB_DISK disk;
    disk.identify(stick);
    EXPECT_EQ(disk.is_usb, 1);
    EXPECT_EQ(disk.logical_disk_found, 1);
    EXPECT_EQ(disk.serial, "0123456789AB");
    EXPECT_EQ(disk.model, "Flash Disk");
    EXPECT_EQ(disk.interface, "USB");
    EXPECT_EQ(disk.description, "Removable Disk");
    EXPECT_EQ(disk.volume_name, "stick");
    EXPECT_EQ(disk.size.substr(disk.size.size() - 2), "MB");
    EXPECT_EQ(disk.drive, stick);

    for (const std::string& other : {plain, std::string("/"), dir_ / "nothing"}) {
        // The same object is used again on purpose: what the stick left in its fields has to be
        // cleared when the next path is no stick.
        disk.identify(other);
        EXPECT_EQ(disk.is_usb, 0) << other;
        EXPECT_EQ(disk.logical_disk_found, 0) << other;
        EXPECT_EQ(disk.serial, "") << other;
        EXPECT_EQ(disk.drive, "") << other;
    }

    const std::vector<S_HOST_DRIVE> drives = host_drives();
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].mount_point, stick);
}

// The card follows its stick whichever order the disks are listed in, and a copy on
// another stick does not open once its own stick is gone.
TEST_F(UsbCardTest, ABoundCardOpensOnlyWithItsStick) {
    const std::string first = serve("first");
    const std::string second = serve("second");
    for (int order = 0; order < 2; ++order) {
        // The mounts last through both passes, but the tree is built anew, because creating a link
        // that already exists would fail. The second pass swaps the names sdb and sdc between the
        // sticks.
        fs::remove_all(sys_);
        fs::create_directories(sys_ + "/block");
        fs::create_directories(sys_ + "/dev/block");
        mark(first, order == 0 ? "sdb" : "sdc", "SERIAL-FIRST", 1);
        mark(second, order == 0 ? "sdc" : "sdb", "SERIAL-SECOND", 2);
        const std::vector<S_HOST_DRIVE> drives = host_drives();  // in mount-point order
        ASSERT_EQ(drives.size(), 2u);
        EXPECT_EQ(drives[0].mount_point, first);
        EXPECT_EQ(drives[1].mount_point, second);

        C_USB_DISK disk;
        disk.identify(second);
        ASSERT_EQ(disk.serial, "SERIAL-SECOND");
        C_SMART_FILE card;
        // In the second pass the card of the first still lies there, so creating has to work over
        // an existing file.
        ASSERT_EQ(card.create_on_drive(second, "pin", "bound", disk.serial), SMART_SUCCESS) << order;
        ASSERT_EQ(card.open(smart_file_path(second), "pin"), SMART_SUCCESS) << order;
        card.reset();
        // Another stick's serial is no help: the digest is the second's.
        fs::create_directories(first + "/Vellumark");
        fs::copy_file(smart_file_path(second), smart_file_path(first), fs::copy_options::overwrite_existing);
        // Takes the second stick off the list: sdc in the first pass, sdb in the second. The first
        // stick stays listed, yet neither its copy nor the card in its old place may open.
        unlist(order == 0 ? "sdc" : "sdb");
        EXPECT_EQ(card.open(smart_file_path(first), "pin"), SMART_WRONG_USB) << order;
        EXPECT_EQ(card.open(smart_file_path(second), "pin"), SMART_WRONG_USB) << order;
    }
}

TEST_F(UsbCardTest, FindByDigestAnswersTheMatchingSerial) {
    const std::string stick = serve("stick");
    C_USB_DISK none;
    char serial[100] = "untouched";
    EXPECT_EQ(none.find_by_digest(0, serial, sizeof serial), 0);
    mark(stick, "sdb", "ABC123", 1);
    uint8_t digest[16];
    usb_serial_digest("ABC123", digest);
    // The first four digest bytes, lowest first: 01 02 03 04 gives 0x04030201. The last is cast
    // before the shift because 0x80 or more moved up 24 bits does not fit a signed int.
    const uint32_t word = digest[0] | digest[1] << 8 | digest[2] << 16 | uint32_t(digest[3]) << 24;
    C_USB_DISK disk;
    ASSERT_EQ(disk.find_by_digest(word, serial, sizeof serial), 1);
    EXPECT_STREQ(serial, "ABC123");
    EXPECT_EQ(disk.find_by_digest(word + 1, serial, sizeof serial), 0);
    char small[4];
    ASSERT_EQ(disk.find_by_digest(0, small, sizeof small), 0);  // the cut serial has another digest
    // The buffer receives the serial tried even when the answer is 0; four bytes hold three
    // characters and the ending zero.
    EXPECT_STREQ(small, "ABC");
}

// A drive needs 204,801 free bytes for a card. With 512-byte clusters the free bytes step
// by 512: 204,800 is refused, the next step proceeds.
TEST_F(UsbCardTest, RoomForACardIsCheckedOnTheDrive) {
    const std::string stick = serve("stick", 1024);
    // Made before the free space is measured, so that the cluster a new folder takes cannot upset
    // the count later.
    fs::create_directories(stick + "/Vellumark");
    auto free_bytes = [&] {
        struct statvfs v {};
        ::statvfs(stick.c_str(), &v);
        return uint64_t(v.f_bavail) * v.f_bsize;
    };
    const uint64_t start = free_bytes();
    // Keeps both filler sizes below from wrapping round, as the subtraction is unsigned.
    ASSERT_GT(start, 204800u + 512u);
    {
        // The inner block closes the stream, so the whole filler is written out before the free
        // space is read again.
        std::ofstream filler(stick + "/filler", std::ios::binary);
        filler << std::string(start - 204800, 'F');
    }
    ASSERT_EQ(free_bytes(), 204800u);
    C_SMART_FILE card;
    EXPECT_FALSE(C_SMART_FILE::has_room(stick));
    EXPECT_EQ(card.create_on_drive(stick, "pin", "room", ""), SMART_NO_ROOM);
    EXPECT_FALSE(fs::exists(smart_file_path(stick)));
    // Shortening the filler by 512 bytes gives back one cluster: 401 free instead of 400, which is
    // 205,312 bytes.
    fs::resize_file(stick + "/filler", start - 204800 - 512);
    ASSERT_EQ(free_bytes(), 204800u + 512u);
    EXPECT_TRUE(C_SMART_FILE::has_room(stick));
    EXPECT_EQ(card.create_on_drive(stick, "pin", "room", ""), SMART_SUCCESS);
    EXPECT_EQ(card.open(smart_file_path(stick), "pin"), SMART_SUCCESS);
}

TEST_F(UsbCardTest, TheWatcherSeesSticksComeAndGo) {
    std::mutex lock;
    std::vector<std::string> events;
    // Declared after the lock and the list its callback uses, so it is destroyed before them.
    HostDriveWatcher watcher;
    ASSERT_TRUE(watcher.start([&](HOST_DRIVE_EVENT e, const std::string& point) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back((e == HOST_DRIVE_EVENT::arrival ? "+" : "-") + point);
    }));
    // Events pile up and are not cleared, so this asks whether one has come at any time so far,
    // not whether it came last. The lock is held for one look at a time, which lets the callback
    // add between looks.
    auto seen = [&](const std::string& event) {
        return eventually([&] {
            std::lock_guard<std::mutex> hold(lock);
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    };
    // A mount becomes a stick when sysfs says so: seen at the next second's check.
    const std::string one = dir_ / "one";
    const std::string two = serve("two");
    mark(two, "sdc", "TWO", 2);
    EXPECT_TRUE(seen("+" + two));
    fs::create_directories(one);
    const std::string image = dir_ / "one.img";
    ASSERT_EQ(run(vmk_test::outside_tool("mkfs.fat") + " -C '" + image + "' 1024"), 0);
    // Kept out of serve() because this test unmounts the drive and stops its server itself.
    FatDriveServer server(VMKFATDRIVE_PATH);
    ASSERT_TRUE(server.start(image, one));
    mark(one, "sdb", "ONE", 1);
    EXPECT_TRUE(seen("+" + one));

    // The disk entry of this stick stays in sysfs, so its departure shows in the mounts alone.
    ASSERT_EQ(run("fusermount3 -u '" + one + "'"), 0);
    EXPECT_TRUE(seen("-" + one));
    server.stop();
    // A stick pulled while still mounted: its block device is gone.
    fs::remove(sys_ + "/block/sdc");
    // Port 2 is the directory 1-2 that mark() made. The folder itself is still mounted at this
    // point.
    fs::remove_all(sys_ + "/devices/pci0000:00/0000:00:14.0/usb1/1-2");
    EXPECT_TRUE(seen("-" + two));
    watcher.stop();
}

}  // namespace
