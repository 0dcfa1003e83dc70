// brnock95 as a process: its command set over the real device socket, drive folders
// served from its slots, and its life beside the NT daemon.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ciphers/encryption_type.h"
#include "drivers/common/drive_folders.h"
#include "drivers/fat/tests/acknowledged_writes.h"
#include "drivers/win9x/tests/driver95_fixture.h"
#include "engine/common/le.h"

namespace {

using namespace vmk_test;

// A volume holding a fresh FAT file system (mkfs.fat with more arguments).
TestVolume fat_volume(const std::string& path, const std::string& scratch, uint32_t cylinders = 16,
                      std::vector<std::string> mkfs = {}) {
    TestVolume v = bootable_volume(path, cylinders);
    mkfs.insert(mkfs.begin(), {"mkfs.fat", "-C", "-n", "VMK95"});
    mkfs.push_back(scratch);
    mkfs.push_back(std::to_string(v.image_bytes() / 1024));
    EXPECT_EQ(run_program(mkfs), 0);
    std::ifstream in(scratch, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = std::move(bytes).str();
    std::vector<uint8_t> image(text.begin(), text.end());
    EXPECT_EQ(image.size(), v.image_bytes());
    put_sectors(v, 0, image);
    std::filesystem::remove(scratch);
    return v;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<uint8_t> unmount_input(char letter, const std::string& path, bool force, size_t size = 268) {
    S_UNMOUNT_95 u{};
    u.name[0] = letter;
    std::strncpy(u.name + 1, path.c_str(), sizeof u.name - 2);
    u.force = force ? 1u : 0u;
    std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&u), reinterpret_cast<uint8_t*>(&u) + sizeof u);
    b.resize(size);
    return b;
}

class Daemon95Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ASSERT_FALSE(dir_.path.empty());
        ASSERT_EQ(::mkdir((dir_.path + "/rt").c_str(), 0700), 0);
        daemon_ = std::make_unique<Daemon95>(dir_.path + "/rt", dir_.path + "/drives");
        ASSERT_TRUE(daemon_->start());
        client_ = std::make_unique<DeviceClient>(daemon_->socket());
    }
    void TearDown() override {
        client_.reset();
        if (daemon_) daemon_->stop();
        EXPECT_TRUE(mounts_below(dir_.path).empty());
    }
    Answer mount(const S_MOUNT_95& r) { return client_->call(VDISK_CMD_MOUNT, bytes_of(r)); }
    // Dismounts the volume at letter, mounts it again read-only and reads its disk with the
    // outside tools: fsck.fat finds nothing, mtools reads each file as given.
    void expect_on_disk(const TestVolume& v, char letter, const std::map<std::string, std::string>& files) {
        ASSERT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input(letter, "", false)).status, 0u);
        ASSERT_EQ(mount(mount_record_95(v, letter, true)).status, 0u);
        std::string out;
        EXPECT_EQ(run_program({"fsck.fat", "-n", daemon_->disk(0)}, &out), 0) << out;
        const std::string copy = dir_.path + "/mcopy.out";
        for (const auto& [name, data] : files) {
            ASSERT_EQ(run_program({"mcopy", "-n", "-o", "-i", daemon_->disk(0), "::/" + name, copy}, &out), 0)
                << name << out;
            EXPECT_TRUE(read_text(copy) == data) << name;
        }
        EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input(letter, "", false)).status, 0u);
    }
    std::string drives() {
        const Answer a = client_->call(VDISK_CMD_LIST_DRIVES, {}, 11);
        EXPECT_EQ(a.status, 0u);
        return a.output.empty() ? "" : std::string(reinterpret_cast<const char*>(a.output.data()));
    }

    TempDir dir_{"brnock95"};
    std::unique_ptr<Daemon95> daemon_;
    std::unique_ptr<DeviceClient> client_;
};

TEST_F(Daemon95Test, MountRefusalsLeaveTheSlotAndTheLetterFree) {
    const TestVolume good = bootable_volume(dir_.path + "/good.vmkv");
    TestVolume blank;
    blank.path = dir_.path + "/blank.vmkv";
    write_volume(blank);  // sector 0 without 0x55 0xAA
    TestVolume missing;
    missing.path = dir_.path + "/missing.vmkv";
    // A name relative to where the daemon started (it started here) is still refused.
    TestVolume relative = bootable_volume(dir_.path + "/relative.vmkv");
    relative.path = std::filesystem::relative(relative.path).string();
    ASSERT_NE(relative.path[0], '/');

    std::vector<uint8_t> short_record = bytes_of(mount_record_95(good, 'K'));
    short_record.pop_back();
    S_MOUNT_95 lower = mount_record_95(good, 'e');
    S_MOUNT_95 cipher = mount_record_95(good, 'K');
    cipher.encryption_type = 999;
    S_MOUNT_95 no_offset = mount_record_95(good, 'K');
    no_offset.data_offset = 0;
    S_MOUNT_95 no_sectors = mount_record_95(good, 'K');
    no_sectors.cylinders = 0;

    ASSERT_EQ(mount(mount_record_95(good, 'M')).status, 0u);
    const struct {
        const char* what;
        std::vector<uint8_t> input;
        uint32_t result;
    } cases[] = {
        {"687 bytes", short_record, VE_DRIVER_BAD_PARAMETER},
        {"lower-case drive", bytes_of(lower), VE_DRIVER_BAD_PARAMETER},
        {"a second M", bytes_of(mount_record_95(good, 'M')), VE_DRIVER_BAD_PARAMETER},
        {"cipher refused", bytes_of(cipher), VE_UNSUPPORTED_ENCRYPTION},
        {"zero data offset", bytes_of(no_offset), VE_DRIVER_BAD_PARAMETER},
        {"zero disk size", bytes_of(no_sectors), VE_DRIVER_BAD_PARAMETER},
        {"missing host file", bytes_of(mount_record_95(missing, 'K')), VE_DRIVER_CANNOT_OPEN},
        {"relative host path", bytes_of(mount_record_95(relative, 'K')), VE_DRIVER_CANNOT_OPEN},
        {"no 0x55 0xAA", bytes_of(mount_record_95(blank, 'K')), VE_DAMAGED},
    };
    for (const auto& c : cases) {
        const Answer a = client_->call(VDISK_CMD_MOUNT, c.input);
        EXPECT_EQ(a.status, c.result) << c.what;
        EXPECT_EQ(drives(), "M") << c.what;
    }
    // K is still free; the same volume twice is refused by its lock: the file is in use.
    EXPECT_EQ(mount(mount_record_95(good, 'K')).status, VE_CANNOT_OPEN_FILE);
    const TestVolume other = bootable_volume(dir_.path + "/other.vmkv");
    ASSERT_EQ(mount(mount_record_95(other, 'K')).status, 0u);
    EXPECT_EQ(drives(), "MK");
}

TEST_F(Daemon95Test, TenSlotsThenNoFreeSlot) {
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        const TestVolume v = bootable_volume(dir_.path + "/v" + std::to_string(i) + ".vmkv");
        const char letter = static_cast<char>('E' + i);
        ASSERT_EQ(mount(mount_record_95(v, letter)).status, 0u) << letter;
        expected += letter;
    }
    const TestVolume eleventh = bootable_volume(dir_.path + "/v10.vmkv");
    EXPECT_EQ(mount(mount_record_95(eleventh, 'Z')).status, VE_NO_DRIVE_AVAILABLE);
    EXPECT_EQ(drives(), expected);
    EXPECT_EQ(client_->call(VDISK_CMD_LIST_DRIVES, {}, 10).status, VE_DRIVER_BAD_PARAMETER);
    ASSERT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input('*', "", false)).status, 0u);
    EXPECT_EQ(drives(), "");
}

// A path the record's field cannot hold follows the record whole, for the mount and for the
// dismount by file; the queries answer with it.
TEST_F(Daemon95Test, FullPathAfterTheRecord) {
    const std::string deep = dir_.path + "/" + std::string(200, 'd');
    std::filesystem::create_directories(deep);
    const TestVolume v = bootable_volume(deep + "/" + std::string(200, 'v') + "\xE9.vmkv");
    ASSERT_GT(v.path.size(), 400u);
    S_MOUNT_95 r = mount_record_95(v, 'M');
    std::memset(r.host_path, 0, sizeof r.host_path);
    std::vector<uint8_t> request = bytes_of(r);
    request.insert(request.end(), v.path.begin(), v.path.end());
    ASSERT_EQ(client_->call(VDISK_CMD_MOUNT, request).status, 0u);
    std::vector<uint8_t> path_z(v.path.begin(), v.path.end());
    path_z.push_back(0);
    EXPECT_EQ(client_->call(VDISK_CMD_QUERY_FILE, {'M'}, 4096).output, path_z);
    EXPECT_EQ(client_->call(VDISK_CMD_FIND_DRIVE, path_z, 1).output, std::vector<uint8_t>{'M'});

    std::vector<uint8_t> by_file = unmount_input(' ', "", false);
    by_file.insert(by_file.end(), v.path.begin(), v.path.end() - 1);
    EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, by_file).status, VE_NOT_OPEN) << "another file";
    by_file.push_back(static_cast<uint8_t>(v.path.back()));
    EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, by_file).status, 0u);
    EXPECT_EQ(drives(), "");

    // No path anywhere, or a zero inside it, is no volume.
    EXPECT_NE(client_->call(VDISK_CMD_MOUNT, bytes_of(r)).status, 0u);
    request = bytes_of(r);
    const std::string zero_inside = v.path + std::string(1, '\0') + "x";
    request.insert(request.end(), zero_inside.begin(), zero_inside.end());
    EXPECT_EQ(client_->call(VDISK_CMD_MOUNT, request).status, VE_DRIVER_BAD_PARAMETER);
    EXPECT_EQ(drives(), "");
}

TEST_F(Daemon95Test, QueriesAndLocksOverTheSocket) {
    const TestVolume v = bootable_volume(dir_.path + "/a-long-volume-name.vmkv");
    ASSERT_EQ(mount(mount_record_95(v, 'M')).status, 0u);
    const std::vector<uint8_t> path(v.path.begin(), v.path.end());
    std::vector<uint8_t> path_z = path;
    path_z.push_back(0);

    Answer a = client_->call(VDISK_CMD_QUERY_FILE, {'m'}, 5);
    EXPECT_EQ(a.status, 7u);
    EXPECT_EQ(a.output, (std::vector<uint8_t>{path[0], path[1], path[2], path[3], 0}));
    a = client_->call(VDISK_CMD_QUERY_FILE, {'M'}, 300);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.output, path_z);
    EXPECT_EQ(client_->call(VDISK_CMD_QUERY_FILE, {'Q'}, 300).status, VE_NOT_OPEN);
    EXPECT_EQ(client_->call(VDISK_CMD_QUERY_FILE, {}, 300).status, VE_DRIVER_BAD_PARAMETER);

    a = client_->call(VDISK_CMD_FIND_DRIVE, path_z, 1);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.output, std::vector<uint8_t>{'M'});
    // Names are compared exactly: another spelling is another file.
    std::string upper = v.path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(client_->call(VDISK_CMD_FIND_DRIVE, std::vector<uint8_t>(upper.begin(), upper.end()), 1).status,
              VE_NOT_OPEN);

    a = client_->call(VDISK_CMD_VERSION, {}, 8);
    EXPECT_EQ(a.output, (std::vector<uint8_t>{88, 0, 0, 0, 3, 0, 3, 0}));
    EXPECT_EQ(client_->call(VDISK_CMD_VERSION, {}, 7).status, VE_DRIVER_BAD_PARAMETER);
    EXPECT_EQ(client_->call(VDISK_CMD_IDLE_MINUTES, {}, 4).output, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(client_->call(0x4242).status, VE_DRIVER_BAD_PARAMETER);
    EXPECT_EQ(client_->call(0).status, 0u) << "the open notification";

    // Lock without output; a wrong key counted when there is room; the right one unlocks.
    a = client_->call(VDISK_CMD_LOCK);
    EXPECT_EQ(a.status, 0u);
    EXPECT_TRUE(a.output.empty());
    a = client_->call(VDISK_CMD_LOCK, std::vector<uint8_t>(8, 'x'), 4);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.output, (std::vector<uint8_t>{1, 0, 0, 0}));
    a = client_->call(VDISK_CMD_LOCK, std::vector<uint8_t>(TEST_LOCK_KEY, TEST_LOCK_KEY + 8));
    EXPECT_EQ(a.status, 0u);
    EXPECT_TRUE(a.output.empty());
    a = client_->call(VDISK_CMD_LOCK, std::vector<uint8_t>(TEST_LOCK_KEY, TEST_LOCK_KEY + 8), 4);
    EXPECT_EQ(a.output, (std::vector<uint8_t>{0, 0, 0, 0}));

    // Dismount by file ignores the letter byte; by a letter not mounted, 131.
    EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input('Q', "", false)).status, VE_NOT_VELLUMARK_DRIVE);
    EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input('#', "", false)).status, VE_DRIVER_BAD_PARAMETER);
    EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input('M', "", false, 267)).status, VE_DRIVER_BAD_PARAMETER);
    EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input(' ', v.path + "x", false)).status, VE_NOT_OPEN);
    EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input('#', v.path, false)).status, 0u);
    EXPECT_EQ(drives(), "");
}

TEST_F(Daemon95Test, StarDismountReportsTheLastFailure) {
    const TestVolume raw = bootable_volume(dir_.path + "/raw.vmkv");
    const TestVolume fat = fat_volume(dir_.path + "/fat.vmkv", dir_.path + "/fat.img");
    ASSERT_EQ(mount(mount_record_95(raw, 'L')).status, 0u);
    ASSERT_EQ(mount(mount_record_95(fat, 'F')).status, 0u);
    ASSERT_TRUE(is_live_mount(daemon_->drive('F')));
    EXPECT_FALSE(std::filesystem::exists(daemon_->drive('L'))) << "a disk without a file system has no folder";
    {
        std::ofstream open_file(daemon_->drive('F') + "/busy.txt");
        open_file << "still open";
        open_file.flush();
        EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input('*', "", false)).status, VE_FILES_OPEN);
        EXPECT_EQ(drives(), "F");
    }
    EXPECT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input('*', "", false)).status, 0u);
    EXPECT_EQ(drives(), "");
    EXPECT_FALSE(std::filesystem::exists(daemon_->drive('F')));
}

TEST_F(Daemon95Test, LetterServedByAnotherDaemonIsRefusedAndLeftAlone) {
    const TestVolume fat = fat_volume(dir_.path + "/fat.vmkv", dir_.path + "/fat.img");
    ASSERT_EQ(mount(mount_record_95(fat, 'F')).status, 0u);
    write_text(daemon_->drive('F') + "/kept.txt", "kept\n");

    // A second daemon with its own runtime folder below the same drives root.
    ASSERT_EQ(::mkdir((dir_.path + "/rt2").c_str(), 0700), 0);
    Daemon95 other(dir_.path + "/rt2", dir_.path + "/drives");
    ASSERT_TRUE(other.start());
    DeviceClient other_client(other.socket());
    const TestVolume second = fat_volume(dir_.path + "/second.vmkv", dir_.path + "/second.img");
    EXPECT_EQ(other_client.call(VDISK_CMD_MOUNT, bytes_of(mount_record_95(second, 'F'))).status, VE_CANNOT_OPEN_VOLUME);
    const Answer list = other_client.call(VDISK_CMD_LIST_DRIVES, {}, 11);
    EXPECT_EQ(list.output, std::vector<uint8_t>{0}) << "the refused letter stays free";
    ASSERT_EQ(other_client.call(VDISK_CMD_MOUNT, bytes_of(mount_record_95(second, 'G'))).status, 0u);
    other.stop(SIGKILL);
    EXPECT_EQ(read_text(daemon_->drive('F') + "/kept.txt"), "kept\n");

    // Its restart clears its own dead drive, never the first daemon's live one.
    ASSERT_TRUE(other.start());
    EXPECT_FALSE(std::filesystem::exists(daemon_->drive('G')));
    EXPECT_TRUE(is_live_mount(daemon_->drive('F')));
    EXPECT_EQ(read_text(daemon_->drive('F') + "/kept.txt"), "kept\n");
    other.stop();
}

TEST_F(Daemon95Test, DiskFileShowsEachSlotsDecryptedDisk) {
    const TestVolume v = bootable_volume(dir_.path + "/v.vmkv", 16, ET_AES256);
    ASSERT_EQ(mount(mount_record_95(v, 'M')).status, 0u);
    const std::vector<uint8_t> boot = boot_sector();
    const std::string sector0(boot.begin(), boot.end());
    const std::string disk = daemon_->disk(0);
    ASSERT_EQ(std::filesystem::file_size(disk), v.image_bytes());
    EXPECT_EQ(read_text(disk).substr(0, 512), sector0);

    // Pieces that are not whole sectors, and one read larger than any single request.
    std::string big(200 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    {
        const int fd = ::open(disk.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "PLAIN95", 7, 1000), 7);
        ASSERT_EQ(::pwrite(fd, big.data(), big.size(), 70001), static_cast<ssize_t>(big.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    EXPECT_EQ(read_text(v.path).find("PLAIN95"), std::string::npos) << "plaintext in the host file";
    ASSERT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input('M', "", false)).status, 0u);
    EXPECT_FALSE(std::filesystem::exists(disk));
    ASSERT_EQ(mount(mount_record_95(v, 'N')).status, 0u);
    const std::string again = read_text(daemon_->disk(0));
    EXPECT_EQ(again.substr(1000, 7), "PLAIN95");
    EXPECT_EQ(again.substr(70001, big.size()), big);
    EXPECT_EQ(again.substr(0, 512), sector0);
}

// A small read of a slot's disk file brings the 64 KiB span around it into the kernel's
// cache, and nothing past it; the lock takes what was read around with it.
TEST_F(Daemon95Test, SpansReadAroundGoWithTheLock) {
    const TestVolume v = bootable_volume(dir_.path + "/around.vmkv", 16, ET_AES256);
    ASSERT_EQ(mount(mount_record_95(v, 'M')).status, 0u);
    const int fd = ::open(daemon_->disk(0).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<char> page(4096);
    ASSERT_EQ(::pread(fd, page.data(), page.size(), DISK_SPAN * 4 + 8192), 4096);
    EXPECT_EQ(span_held_soon(fd, DISK_SPAN * 4), DISK_SPAN / 4096) << "the span of a 4 KiB read";
    EXPECT_EQ(pages_held(fd, DISK_SPAN * 5, DISK_SPAN), 0u) << "the next span";
    ASSERT_EQ(client_->call(VDISK_CMD_LOCK).status, 0u);
    errno = 0;
    EXPECT_EQ(::pread(fd, page.data(), page.size(), DISK_SPAN * 4 + 32 * 1024), -1) << "a page read around, after the lock";
    EXPECT_TRUE(errno == EIO || errno == ENOMEDIUM) << std::strerror(errno);
    ::close(fd);
}

// A filler leaves 50,000 bytes free, then cp copies 200,000 bytes in: cp fails, and the
// filler is whole.
TEST_F(Daemon95Test, CopyPastTheFreeSpaceFails) {
    using namespace vmk_ack;
    const TestVolume v = fat_volume(dir_.path + "/copy.vmkv", dir_.path + "/copy.img", 16, {"-F", "16", "-s", "1"});
    ASSERT_EQ(mount(mount_record_95(v, 'C')).status, 0u);
    const std::string drive = daemon_->drive('C');
    const std::string filler = seeded_bytes(free_bytes(drive) - 50000, 1);
    ASSERT_EQ(write_whole(drive + "/filler.bin", filler, O_WRONLY), "");
    ::sync();
    write_text(dir_.path + "/copy.bin", seeded_bytes(200000, 2));
    std::string out;
    EXPECT_NE(run_program({"cp", dir_.path + "/copy.bin", drive + "/copy.bin"}, &out), 0)
        << "cp acknowledged a copy that does not fit";
    EXPECT_NE(out.find(std::strerror(ENOSPC)), std::string::npos) << out;
    expect_on_disk(v, 'C', {{"filler.bin", filler}});
}

// Files of 1,500,000 bytes, each written and fsynced, until the drive is full: the one that
// does not fit fails at a write, every one before it is whole.
TEST_F(Daemon95Test, FilesFsyncedOneByOneUntilFull) {
    using namespace vmk_ack;
    const TestVolume v = fat_volume(dir_.path + "/fill.vmkv", dir_.path + "/fill.img", 24, {"-F", "16", "-s", "1"});
    ASSERT_EQ(mount(mount_record_95(v, 'F')).status, 0u);
    const S_FILL fill = fill_with_files(daemon_->drive('F'), 1500000, O_WRONLY);
    expect_full(fill);
    EXPECT_GE(fill.kept.size(), 7u);
    expect_on_disk(v, 'F', fill.kept);
}

// A process keeps rewriting a file when the drives are locked: from the lock on its writes
// fail, a reader gets no page it had cached, and after the unlock every write that was
// acknowledged is in the file. Once written straight through, once through the kernel's
// cache.
TEST_F(Daemon95Test, LockNeverSwallowsAWrite) {
    using namespace vmk_ack;
    const TestVolume v = fat_volume(dir_.path + "/lock.vmkv", dir_.path + "/lock.img", 24);
    ASSERT_EQ(mount(mount_record_95(v, 'L')).status, 0u);
    for (const int flags : {O_WRONLY, O_RDWR}) {
        SCOPED_TRACE(flags == O_WRONLY ? "written through" : "cached");
        C_SLOT_WRITER::expect_lock_keeps_writes(
            daemon_->drive('L') + "/slots" + std::to_string(flags) + ".bin", flags,
            [&] { ASSERT_EQ(client_->call(VDISK_CMD_LOCK).status, 0u); },
            [&] {
                ASSERT_EQ(client_->call(VDISK_CMD_LOCK, std::vector<uint8_t>(TEST_LOCK_KEY, TEST_LOCK_KEY + 8)).status,
                          0u);
                ASSERT_TRUE(is_live_mount(daemon_->drive('L')));
            });
    }
    expect_on_disk(v, 'L', {});
}

TEST_F(Daemon95Test, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The socket's folders let the other user reach it: the daemon itself must refuse.
    ::chmod((dir_.path + "/rt").c_str(), 0711);
    ::chmod((dir_.path + "/rt/dev").c_str(), 0711);
    ::chmod(daemon_->socket().c_str(), 0777);
    ::chmod(dir_.path.c_str(), 0711);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        DeviceClient other(daemon_->socket());
        if (!other.connected()) ::_exit(0);
        const Answer a = other.call(VDISK_CMD_VERSION, {}, 8);
        ::_exit(a.status == 0xFFFFFFFF ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ::chmod((dir_.path + "/rt").c_str(), 0700);
    ::chmod((dir_.path + "/rt/dev").c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "another user's request was answered";
    EXPECT_EQ(client_->call(VDISK_CMD_VERSION, {}, 8).status, 0u);
}

}  // namespace

namespace {

// The system call a thread is in (the first word of its syscall file), -1 when not known.
long syscall_of(const std::string& task) {
    std::ifstream in(task + "/syscall");
    long number = -1;
    return in >> number ? number : -1;
}

// Whether a thread of the process, or of a process it started, is writing out a file
// system: the moment a kill used to leave the daemon unable to die.
bool writing_out(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        if (syscall_of(task.path()) == SYS_syncfs) return true;
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;)
            if (syscall_of("/proc/" + std::to_string(child)) == SYS_syncfs) return true;
    }
    return false;
}

// A writer streams into a drive while the daemon writes the drive out every MiB; the daemon
// is killed in the middle, three times over. Each time it is gone within a minute (no thread
// of it waits for write-back only it could serve), the writer ends too, and the next daemon
// clears the dead drive folder and serves the volume again.
TEST_F(Daemon95Test, KilledDuringAWriteStreamLeavesNothingHanging) {
    const TestVolume v = fat_volume(dir_.path + "/kill.vmkv", dir_.path + "/kill.img", 48);
    const std::string drive = daemon_->drive('K');
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(mount(mount_record_95(v, 'K')).status, 0u);
        ASSERT_TRUE(is_live_mount(drive));
        // The same file each round: what a round wrote makes room for the next.
        const std::string stream = drive + "/stream.bin";
        // The writer streams until the drive fails it, going back to the start of the file
        // every 8 MiB so that the drive never fills.
        const pid_t writer = ::fork();
        if (writer == 0) {
            const int fd = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            static char block[64 * 1024];
            std::memset(block, 0x5A, sizeof block);
            for (off_t at = 0; fd >= 0 && ::pwrite(fd, block, sizeof block, at) == sizeof block;)
                at = (at + static_cast<off_t>(sizeof block)) % (8 << 20);
            ::_exit(0);
        }
        ASSERT_GT(writer, 0);
        // Killed while the drive is being written out (the flush hook's work every MiB),
        // once the stream has run a while.
        wait_for([&] {
            struct stat st {};
            return ::stat(stream.c_str(), &st) == 0 && st.st_size >= 2 * 1024 * 1024;
        });
        wait_for([&] { return writing_out(daemon_->pid()); }, std::chrono::seconds(3));
        const bool gone = daemon_->end_within(SIGKILL, std::chrono::seconds(60));
        int st = 0;
        const bool writer_ended = wait_for([&] { return ::waitpid(writer, &st, WNOHANG) == writer; },
                                           std::chrono::seconds(60));
        if (!gone || !writer_ended) {
            // Free what hangs, so that the run can go on: only a forced unmount ends it.
            for (const std::string& m : mounts_below(dir_.path)) ::umount2(m.c_str(), MNT_FORCE | MNT_DETACH);
            daemon_->end_within(SIGKILL, std::chrono::seconds(60));
            ::kill(writer, SIGKILL);
            ::waitpid(writer, &st, 0);
        }
        ASSERT_TRUE(gone) << "the killed daemon did not end";
        ASSERT_TRUE(writer_ended) << "the writer hung on the dead drive";

        client_.reset();
        daemon_ = std::make_unique<Daemon95>(dir_.path + "/rt", dir_.path + "/drives");
        ASSERT_TRUE(daemon_->start());
        client_ = std::make_unique<DeviceClient>(daemon_->socket());
        ASSERT_EQ(mount(mount_record_95(v, 'K')).status, 0u) << "the volume did not open again";
        EXPECT_TRUE(is_live_mount(drive));
        ASSERT_EQ(client_->call(VDISK_CMD_DISMOUNT, unmount_input('K', "", false)).status, 0u);
    }
}

}  // namespace
