// What a FAT drive folder of the NT daemon acknowledges is on its volume: a copy past the
// free space fails, files fsynced one by one until the drive is full are whole, a lock
// neither lets a write through nor loses one it acknowledged, the repair after a crash
// never cuts a file of nearly 4 GiB, and blocks rewritten and read back at once, through
// the host's page cache, read as last written and outlive a killed daemon. The disks are
// checked afterwards with fsck.fat -n and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The block a writer process puts down in a round: the parent works out the same.
void writer_block(char* block, int writer, int round) {
    for (int i = 0; i < 4096; ++i) block[i] = static_cast<char>(writer * 131 + round * 7 + i * 13 + (i >> 9));
}

constexpr size_t SIDE_FILE = 512 * 1024;
constexpr int SIDE_ROUNDS = 400;

size_t writer_place(uint32_t& x) {
    x = x * 1103515245u + 12345u;
    return ((x >> 8) % (SIDE_FILE / 4096)) * 4096;
}

// A reader process: random 4 KiB reads of a file that does not change, its pages dropped
// before each one so every read reaches the drive. Allocates nothing (it runs after a
// fork). Exit 0 when every read found the file's bytes.
[[noreturn]] void side_reader(const std::string& path, const std::string& want, uint32_t seed) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(3);
    char got[4096];
    uint32_t x = seed;
    for (int k = 0; k < 3000; ++k) {
        const size_t at = writer_place(x);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (::pread(fd, got, sizeof got, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof got)) ::_exit(4);
        if (std::memcmp(got, want.data() + at, sizeof got) != 0) ::_exit(1);
    }
    ::_exit(0);
}

// A writer process: rewrites random blocks of its own file, fsyncs every eighth, and reads
// each block back at once. Exit 0 when every write was acknowledged and read back.
[[noreturn]] void side_writer(const std::string& path, int writer) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(3);
    char block[4096], back[4096];
    uint32_t x = 1000u + static_cast<uint32_t>(writer);
    for (int round = 0; round < SIDE_ROUNDS; ++round) {
        const size_t at = writer_place(x);
        writer_block(block, writer, round);
        if (::pwrite(fd, block, sizeof block, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof block)) ::_exit(4);
        if (round % 8 == 7 && ::fsync(fd) != 0) ::_exit(5);
        if (::pread(fd, back, sizeof back, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof back)) ::_exit(6);
        if (std::memcmp(block, back, sizeof block) != 0) ::_exit(2);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) ::_exit(5);
    ::_exit(0);
}

// Processes read and write side by side on one drive: three read files that stay as they
// are, two rewrite blocks of files of their own. Every read finds the file's bytes; after
// a dismount and a fresh mount fsck.fat finds nothing and mtools reads every file as it
// was last written.
TEST_F(DriveWrites, ReadersAndWritersSideBySide) {
    const TestVolume v = make_volume("side.vmkv", ET_AES256);
    fat_drive(v, 'S', {});
    const std::string drive = daemon_->drive('S');
    std::map<std::string, std::string> files;
    for (int k = 0; k < 2; ++k) {
        files["r" + std::to_string(k) + ".bin"] = seeded_bytes(SIDE_FILE, 10 + static_cast<uint32_t>(k));
        files["w" + std::to_string(k) + ".bin"] = seeded_bytes(SIDE_FILE, 20 + static_cast<uint32_t>(k));
    }
    for (const auto& [name, data] : files) ASSERT_EQ(write_whole(drive + "/" + name, data, O_WRONLY), "") << name;
    ::sync();

    std::vector<pid_t> children;
    const auto start = [&](const std::function<void()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) body();
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    };
    // Paths are made before the fork: a child allocates nothing.
    for (int k = 0; k < 3; ++k) {
        const std::string name = "r" + std::to_string(k % 2) + ".bin";
        const std::string path = drive + "/" + name;
        const std::string* want = &files[name];
        start([path, want, k] { side_reader(path, *want, 77u + static_cast<uint32_t>(k)); });
    }
    for (int w = 0; w < 2; ++w) {
        const std::string path = drive + "/w" + std::to_string(w) + ".bin";
        start([path, w] { side_writer(path, w); });
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
    }

    for (int w = 0; w < 2; ++w) {
        std::string& data = files["w" + std::to_string(w) + ".bin"];
        uint32_t x = 1000u + static_cast<uint32_t>(w);
        for (int round = 0; round < SIDE_ROUNDS; ++round) writer_block(&data[writer_place(x)], w, round);
    }
    expect_on_disk(v, 'S', files);
}

// Pages of a host file the kernel holds in its cache.
size_t cached_host_pages(const std::string& path) {
    const size_t bytes = static_cast<size_t>(std::filesystem::file_size(path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return 0;
    std::vector<unsigned char> pages((bytes + 4095) / 4096);
    size_t cached = 0;
    if (::mincore(map, bytes, pages.data()) == 0)
        for (unsigned char c : pages) cached += c & 1;
    ::munmap(map, bytes);
    return cached;
}

// Blocks of a drive file rewritten and read back at once, over and over, through an
// unbuffered open of the drive file, so that every read reaches the volume: each finds the
// last write, though the volume's ciphertext is now read through the host's page cache,
// which the first reads fill. Then the daemon is killed: what the last fsync covered is on
// the volume, the drive reads it back, fsck.fat finds nothing and mtools reads it as written.
TEST_F(DriveWrites, RewrittenBlocksReadBackAtOnceAndOutliveAKill) {
    const TestVolume v = make_volume("reread.vmkv", ET_AES256, 16);
    fat_drive(v, 'R', {"-F", "16", "-s", "2"});
    const std::string path = daemon_->drive('R') + "/blocks.bin";
    std::string data = seeded_bytes(2 * 1024 * 1024, 5);
    ASSERT_EQ(write_whole(path, data, O_WRONLY), "");
    {
        const int host = ::open(v.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(host, 0);
        ASSERT_EQ(::posix_fadvise(host, 0, 0, POSIX_FADV_DONTNEED), 0);
        ::close(host);
    }
    const size_t cached_before = cached_host_pages(v.path);

    const int fd = ::open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    constexpr size_t MOST = 64 * 1024;
    uint8_t* block = static_cast<uint8_t*>(std::aligned_alloc(4096, MOST));
    uint8_t* back = static_cast<uint8_t*>(std::aligned_alloc(4096, 3 * MOST));
    for (size_t at = 0; at < data.size(); at += MOST) {
        ASSERT_EQ(::pread(fd, back, MOST, static_cast<off_t>(at)), static_cast<ssize_t>(MOST));
        ASSERT_EQ(std::memcmp(back, data.data() + at, MOST), 0) << "at " << at;
    }
    EXPECT_GE(cached_host_pages(v.path), cached_before + data.size() / 4096)
        << "the drive's reads leave the volume's ciphertext in the host's cache";

    uint32_t x = 4242;
    for (int round = 0; round < 300; ++round) {
        x = x * 1103515245u + 12345u;
        const size_t size = size_t{4096} << ((x >> 5) % 5);
        const size_t at = ((x >> 9) % ((data.size() - size) / 4096 + 1)) * 4096;
        std::memset(block, 'a' + round % 26, size);
        std::memcpy(block, &round, sizeof round);
        ASSERT_EQ(::pwrite(fd, block, size, static_cast<off_t>(at)), static_cast<ssize_t>(size)) << round;
        std::memcpy(&data[at], block, size);
        // The block itself, then the block with its neighbours on both sides.
        ASSERT_EQ(::pread(fd, back, size, static_cast<off_t>(at)), static_cast<ssize_t>(size)) << round;
        ASSERT_EQ(std::memcmp(back, block, size), 0) << "round " << round << " at " << at;
        const size_t from = at >= MOST ? at - MOST : 0;
        const size_t length = std::min(data.size(), at + size + MOST) - from;
        ASSERT_EQ(::pread(fd, back, length, static_cast<off_t>(from)), static_cast<ssize_t>(length)) << round;
        ASSERT_EQ(std::memcmp(back, data.data() + from, length), 0) << "round " << round << " around " << at;
        if (round % 50 == 49) {
            ASSERT_EQ(::fsync(fd), 0);
        }
    }
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    std::free(block);
    std::free(back);

    daemon_->stop(SIGKILL);
    daemon_ = std::make_unique<Daemon>(dir_.path + "/rt", dir_.path + "/drives");
    ASSERT_TRUE(daemon_->start());
    ASSERT_EQ(mount(v, 'R'), 0u);
    ASSERT_TRUE(is_live_mount(daemon_->drive('R')));
    EXPECT_TRUE(read_file(path) == data) << "the drive after the kill";
    expect_on_disk(v, 'R', {{"blocks.bin", data}});
}

}  // namespace
