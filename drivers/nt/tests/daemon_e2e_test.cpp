// The daemon as users meet it: a child process serving real FUSE disk files and drive
// folders, checked with the file-system tools.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <chrono>
#include <optional>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <random>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

#include "ciphers/encryption_type.h"
#include "drivers/common/drive_folders.h"
#include "drivers/nt/tests/daemon_fixture.h"
#include "platform/processes/service_supervisor.h"
#include "platform/tests/memory_search.h"
#include "platform/tests/patience.h"

namespace {

using namespace vmk_test;

// A process's state letter and parent from /proc/<pid>/stat ('\0': no such process).
struct PROCESS_STATE {
    char state = '\0';
    pid_t parent = 0;
    std::string name;
};
PROCESS_STATE process_state(pid_t pid) {
    PROCESS_STATE p;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return p;
    p.name = stat.substr(open + 1, close - open - 1);
    p.state = stat[close + 2];
    p.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    return p;
}

// The daemon's children, by pid.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (process_state(pid).parent == parent) children.push_back(pid);
    }
    return children;
}

// The daemon's reader of disk-file spans, or -1.
pid_t disk_reader_of(pid_t daemon) {
    for (const pid_t pid : children_of(daemon))
        if (process_state(pid).name == "disk-reader") return pid;
    return -1;
}

// Ended: gone, or a zombie nobody has reaped yet.
bool process_ended(pid_t pid) {
    const char state = process_state(pid).state;
    return state == '\0' || state == 'Z' || state == 'X';
}

// Whether the process holds path open; nullopt when its descriptors cannot be seen here.
std::optional<bool> holds_open(pid_t pid, const std::string& path) {
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return std::nullopt;
    for (const auto& e : fds) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(e.path(), link_ec) == path) return true;
    }
    return false;
}

bool write_durably(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Text that is easy to find again in a host file, different for every file.
std::string marked_text(const std::string& tag, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += "VELLUM-PLAINTEXT-" + tag + "-" + std::to_string(s.size()) + "\n";
    s.resize(bytes);
    return s;
}

struct FsCase {
    DISK_FS fs;
    uint32_t type;
};

class DaemonRoundTrip : public DaemonTest, public ::testing::WithParamInterface<FsCase> {};

TEST_P(DaemonRoundTrip, FilesSurviveDismountAndMountAgain) {
    const FsCase c = GetParam();
    const TestVolume v = make_volume("round.vmkv", c.type);
    ASSERT_EQ(mount(v, 'M'), 0u);
    EXPECT_FALSE(is_live_mount(daemon_->drive('M'))) << "an unformatted disk gets no drive folder";
    format(v, c.fs);
    ASSERT_TRUE(is_live_mount(daemon_->drive('M')));

    std::mt19937 rng(7);
    std::string random_bytes(3 * 1024 * 1024 + 123, '\0');
    for (char& ch : random_bytes) ch = static_cast<char>(rng());
    const std::map<std::string, std::string> files = {
        {"small.txt", marked_text("small", 700)},
        {"big.bin", random_bytes},
        {"text.txt", marked_text("text", 200000)},
    };
    ASSERT_EQ(::mkdir((daemon_->drive('M') + "/sub").c_str(), 0700), 0);
    for (const auto& [name, data] : files) ASSERT_TRUE(write_durably(daemon_->drive('M') + "/sub/" + name, data)) << name;

    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    EXPECT_FALSE(is_live_mount(daemon_->drive('M')));
    EXPECT_FALSE(std::filesystem::exists(daemon_->disk(0)));

    DeviceClient dev(daemon_->socket(0));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'M'))).status, 0u);
    if (c.fs == DISK_FS::FAT) expect_fat_clean();
    ASSERT_EQ(dev.call(IOCTL_VDISK_LINK_DRIVE).status, 0u);
    ASSERT_TRUE(is_live_mount(daemon_->drive('M')));
    for (const auto& [name, data] : files) EXPECT_EQ(read_file(daemon_->drive('M') + "/sub/" + name), data) << name;
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);

    if (c.type != 6) {
        const std::string host = read_file(v.path);
        EXPECT_EQ(host.find("VELLUM-PLAINTEXT"), std::string::npos) << "plaintext in the host file";
        EXPECT_EQ(host.find(random_bytes.substr(1000, 64)), std::string::npos);
    }
}

std::vector<FsCase> round_trip_cases() {
    std::vector<FsCase> cases;
    // Every type the driver serves with FAT; NTFS with no cipher and with the strongest.
    for (uint32_t type : {1u, 2u, 3u, 6u, 9u, 10u, 12u, 13u, 15u, 16u, 17u, 18u, 19u, 20u})
        cases.push_back({DISK_FS::FAT, type});
    cases.push_back({DISK_FS::NTFS, 6});
    cases.push_back({DISK_FS::NTFS, 20});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Types, DaemonRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const ::testing::TestParamInfo<FsCase>& i) {
                             return std::string(i.param.fs == DISK_FS::FAT ? "Fat" : "Ntfs") + "Type" +
                                    std::to_string(i.param.type);
                         });

TEST_F(DaemonTest, LockHidesTheDriveAndOnlyTheRightKeyBringsItBack) {
    const TestVolume v = make_volume("lock.vmkv", ET_TWOFISH256);
    ASSERT_EQ(mount(v, 'L'), 0u);
    format(v, DISK_FS::FAT);
    const std::string file = daemon_->drive('L') + "/kept.txt";
    ASSERT_TRUE(write_durably(file, "still here"));

    ASSERT_EQ(call(IOCTL_VDISK_LOCK), 0u);
    EXPECT_FALSE(is_live_mount(daemon_->drive('L')));
    EXPECT_FALSE(std::filesystem::exists(file));
    const int fd = ::open(daemon_->disk(0).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char sector[512];
    errno = 0;
    EXPECT_EQ(::pread(fd, sector, sizeof sector, 0), -1);
    EXPECT_EQ(errno, ENOMEDIUM);
    ::close(fd);

    std::vector<uint8_t> wrong = LOCK_KEY;
    wrong[0] ^= 0x20;
    EXPECT_EQ(call(IOCTL_VDISK_LOCK, wrong), VDISK_ERROR_STATUS(142));
    EXPECT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
    EXPECT_FALSE(is_live_mount(daemon_->drive('L'))) << "a wrong key changes nothing";

    ASSERT_EQ(call(IOCTL_VDISK_LOCK, LOCK_KEY), 0u);
    ASSERT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
    EXPECT_EQ(read_file(file), "still here");
}

TEST_F(DaemonTest, DismountWithOpenFilesIsRefusedUnlessForced) {
    const TestVolume v = make_volume("busy.vmkv");
    ASSERT_EQ(mount(v, 'B'), 0u);
    format(v, DISK_FS::FAT);
    const std::string file = daemon_->drive('B') + "/open.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), VDISK_ERROR_STATUS(134));
    EXPECT_EQ(::write(fd, "more", 4), 4) << "the drive keeps working";
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists(daemon_->disk(0)));
}

// A disk file still open when its volume was dismounted by force (a drive-folder server
// that lingers, say) must not reach the next volume mounted on the same unit.
TEST_F(DaemonTest, FileOfADismountedVolumeNeverReachesTheNext) {
    const TestVolume first = make_volume("first.vmkv", 6, 16);
    const TestVolume next = make_volume("next.vmkv", 6, 16);
    ASSERT_EQ(mount(first, 'F'), 0u);
    const int fd = ::open(daemon_->disk(0).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> sector(512, 'f');
    ASSERT_EQ(::pwrite(fd, sector.data(), sector.size(), 8192), 512);
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
    ASSERT_EQ(mount(next, 'F'), 0u);

    const std::string before = read_file(next.path);
    std::vector<char> back(512, 0);
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 8192), -1) << "read through the old file";
    EXPECT_EQ(errno, ENODEV);
    std::vector<char> stray(4096, 'x');
    EXPECT_EQ(::pwrite(fd, stray.data(), stray.size(), 0), -1) << "write through the old file";
    EXPECT_EQ(::pwrite(fd, stray.data(), 100, 700), -1) << "partial-sector write through the old file";
    EXPECT_EQ(::pread(fd, back.data(), 100, 30), -1) << "partial-sector read through the old file";
    std::vector<char> large(131072);
    EXPECT_EQ(::pread(fd, large.data(), large.size(), 0), -1) << "large read through the old file";
    ::close(fd);
    EXPECT_EQ(read_file(next.path), before) << "the next volume is untouched";

    // A file opened on the new mount works.
    const int fresh = ::open(daemon_->disk(0).c_str(), O_RDWR);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(::pwrite(fresh, sector.data(), sector.size(), 8192), 512);
    EXPECT_EQ(::pread(fresh, back.data(), back.size(), 8192), 512);
    EXPECT_EQ(back, sector);
    ::close(fresh);
}

// Rounds of: a writer streams fsynced files into the drive and keeps the last one open and
// growing while the daemon is killed. The next daemon starts over the dead one's mounts,
// the next link repairs the FAT the kill left dirty, and every file whose fsync returned,
// from every round, is there; after an orderly close fsck finds nothing.
TEST_F(DaemonTest, KilledDaemonLeavesNothingThatBlocksTheNextStart) {
    const TestVolume v = make_volume("crash.vmkv", ET_AES256);
    ASSERT_EQ(mount(v, 'K'), 0u);
    format(v, DISK_FS::FAT);
    const std::string drive = daemon_->drive('K');

    std::vector<std::pair<std::string, std::string>> acknowledged;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(is_live_mount(drive));
        std::mutex ack_lock;
        std::atomic<bool> stop{false};
        size_t before = acknowledged.size();
        std::thread writer([&] {
            for (int i = 0; !stop && i < 10000; ++i) {
                const std::string name = "r" + std::to_string(round) + "f" + std::to_string(i) + ".txt";
                const std::string data = marked_text(name, 1000 + 37 * static_cast<size_t>(i % 100));
                if (!write_durably(drive + "/" + name, data)) return;
                std::lock_guard<std::mutex> g(ack_lock);
                acknowledged.emplace_back(name, data);
            }
        });
        // A file written and fsynced but never closed, still growing when the kill comes.
        const int open_fd = ::open((drive + "/open" + std::to_string(round) + ".txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(open_fd, 0);
        const std::string open_data = marked_text("open" + std::to_string(round), 50000);
        ASSERT_EQ(::write(open_fd, open_data.data(), open_data.size()), static_cast<ssize_t>(open_data.size()));
        ASSERT_EQ(::fsync(open_fd), 0);
        // A loaded machine (sanitizers, parallel suites) writes slowly: wait long enough,
        // and never leave the writer running when the wait fails.
        const bool enough = wait_for(
            [&] {
                std::lock_guard<std::mutex> g(ack_lock);
                return acknowledged.size() >= before + 20;
            },
            std::chrono::seconds(60));
        (void)!::write(open_fd, open_data.data(), 4096);
        daemon_->stop(SIGKILL);
        stop = true;
        writer.join();
        ::close(open_fd);
        ASSERT_TRUE(enough) << "fewer than 20 writes acknowledged";
        acknowledged.emplace_back("open" + std::to_string(round) + ".txt", open_data);
        EXPECT_FALSE(mounts_below(dir_.path).empty()) << "the dead daemon's mounts are still there";

        daemon_ = std::make_unique<Daemon>(dir_.path + "/rt", dir_.path + "/drives");
        ASSERT_TRUE(daemon_->start());
        const std::vector<std::string> left = mounts_below(dir_.path);
        EXPECT_EQ(left, std::vector<std::string>{dir_.path + "/rt/disk"}) << "only the new disk folder";
        ASSERT_EQ(mount(v, 'K'), 0u);
        ASSERT_TRUE(is_live_mount(drive));
        for (const auto& [name, data] : acknowledged) {
            // The open file holds at least what its fsync covered.
            if (name.rfind("open", 0) == 0)
                EXPECT_EQ(read_file(drive + "/" + name).substr(0, data.size()), data) << name;
            else
                EXPECT_EQ(read_file(drive + "/" + name), data) << name;
        }
    }
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, {0, 0, 0, 0}), 0u);
    DeviceClient dev(daemon_->socket(0));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'K'))).status, 0u);
    expect_fat_clean();
    // An outside reader of the decrypted image finds every acknowledged file as written.
    for (const auto& [name, data] : acknowledged) {
        const std::string copy = dir_.path + "/mcopy.out";
        std::string out;
        ASSERT_EQ(run_program({"mcopy", "-n", "-o", "-i", daemon_->disk(0), "::/" + name, copy}, &out), 0) << name << out;
        if (name.rfind("open", 0) == 0)
            EXPECT_EQ(read_file(copy).substr(0, data.size()), data) << name;
        else
            EXPECT_EQ(read_file(copy), data) << name;
    }
}

// NTFS drives: ntfs-3g's fsync reaches the disk file, whose cached pages are written out
// and flushed before it answers. A writer streams fsynced files while the daemon is killed;
// the next link repairs what the kill left inconsistent, every acknowledged file is there,
// and ntfscat reads each from the decrypted image of a volume ntfsfix finds clean.
TEST_F(DaemonTest, KilledDaemonKeepsEveryFsyncedNtfsFile) {
    const TestVolume v = make_volume("ntfscrash.vmkv", ET_AES256);
    ASSERT_EQ(mount(v, 'K'), 0u);
    format(v, DISK_FS::NTFS);
    const std::string drive = daemon_->drive('K');
    ASSERT_TRUE(is_live_mount(drive));

    std::vector<std::pair<std::string, std::string>> acknowledged;
    std::mutex ack_lock;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop && i < 10000; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            const std::string data = marked_text(name, 3000 + 4099 * static_cast<size_t>(i % 20));
            if (!write_durably(drive + "/" + name, data)) return;
            std::lock_guard<std::mutex> g(ack_lock);
            acknowledged.emplace_back(name, data);
        }
    });
    const bool enough = wait_for(
        [&] {
            std::lock_guard<std::mutex> g(ack_lock);
            return acknowledged.size() >= 20;
        },
        std::chrono::seconds(60));
    // A stream of reads of the disk file beside, which the reader reads ahead of.
    std::atomic<bool> streaming{false};
    std::thread streamer([&] {
        const int fd = ::open(daemon_->disk(0).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        std::vector<char> piece(131072);
        for (bool reading = true; reading && !stop;) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // its clean pages: read from the daemon again
            for (off_t at = 0; reading && !stop && at + static_cast<off_t>(piece.size()) <= static_cast<off_t>(v.image_bytes());
                 at += static_cast<off_t>(piece.size())) {
                reading = ::pread(fd, piece.data(), piece.size(), at) == static_cast<ssize_t>(piece.size());
                streaming = true;
            }
        }
        ::close(fd);
    });
    EXPECT_TRUE(wait_for([&] { return streaming.load(); })) << "the stream of reads";
    // ntfs-3g's small reads have had the daemon's reader open the disk file, which has
    // pages still to write: killed now, with reads of a stream under way, the daemon must
    // end all the same, and so must the reads.
    const pid_t daemon = daemon_->pid();
    const pid_t reader = disk_reader_of(daemon);
    EXPECT_GT(reader, 0) << "the daemon's disk reader";
    if (reader > 0 && holds_open(reader, daemon_->disk(0)).has_value()) {
        EXPECT_TRUE(wait_for([&] { return holds_open(reader, daemon_->disk(0)).value_or(false); }))
            << "the reader holds the disk file";
    }
    const std::vector<pid_t> children = children_of(daemon);
    const auto killed = std::chrono::steady_clock::now();
    daemon_->stop(SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, vmk_test::patient(std::chrono::milliseconds(10000)))
        << "the killed daemon took long to end";
    stop = true;
    writer.join();
    streamer.join();
    ASSERT_TRUE(enough) << "fewer than 20 writes acknowledged";
    if (reader > 0) {
        EXPECT_TRUE(wait_for([&] { return process_ended(reader); })) << "the reader outlived the daemon";
    }
    // Nothing the daemon started hangs on its connection (ntfs-3g may end or go on).
    for (const pid_t pid : children)
        EXPECT_TRUE(wait_for([&] { return process_state(pid).state != 'D'; })) << pid << " stuck in the kernel";

    daemon_ = std::make_unique<Daemon>(dir_.path + "/rt", dir_.path + "/drives");
    ASSERT_TRUE(daemon_->start());
    ASSERT_EQ(mount(v, 'K'), 0u);
    ASSERT_TRUE(is_live_mount(drive)) << "the next link serves the volume again";
    for (const auto& [name, data] : acknowledged) EXPECT_EQ(read_file(drive + "/" + name), data) << name;
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    DeviceClient dev(daemon_->socket(0));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'K'))).status, 0u);
    expect_clean(DISK_FS::NTFS);
    for (const auto& [name, data] : acknowledged) {
        std::string out;
        const std::string copy = dir_.path + "/ntfscat.out";
        ASSERT_EQ(run_program({"sh", "-c", "ntfscat -f \"$0\" \"$1\" > \"$2\"", daemon_->disk(0), name, copy}, &out), 0)
            << name << out;
        EXPECT_EQ(read_file(copy), data) << name;
    }
}

TEST_F(DaemonTest, OneDaemonPerUserAndOnlyInAPrivateRuntimeFolder) {
    std::string out;
    EXPECT_EQ(run_program({"env", "VELLUMARK_RUNTIME_DIR=" + dir_.path + "/rt", BRNOCKNT_PATH}, &out), 1);
    EXPECT_NE(out.find("already running"), std::string::npos) << out;
    const std::string open_dir = dir_.path + "/open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
    EXPECT_EQ(run_program({"env", "VELLUMARK_RUNTIME_DIR=" + open_dir, BRNOCKNT_PATH}, &out), 1);
    EXPECT_FALSE(std::filesystem::exists(open_dir + "/dev"));
}

// How a drive is taken away while a file on it is still open.
enum class TAKEN_BY { FORCED_DISMOUNT, LOCK, DAEMON_STOP };

struct TakeAwayCase {
    const char* what;
    DISK_FS fs;
    TAKEN_BY how;
};

void PrintTo(const TakeAwayCase& c, std::ostream* out) { *out << c.what; }

class FlushedDataSurvives : public DaemonTest, public ::testing::WithParamInterface<TakeAwayCase> {};

// The drive's file-system server must be able to write its state out when the drive is
// taken from under an open file: what was flushed before is there, and the file system is
// clean.
TEST_P(FlushedDataSurvives, WhenTheDriveIsTakenWithAFileOpen) {
    const TakeAwayCase c = GetParam();
    const TestVolume v = make_volume("flushed.vmkv", ET_AES256);
    ASSERT_EQ(mount(v, 'M'), 0u);
    format(v, c.fs);
    const std::string file = daemon_->drive('M') + "/flushed.txt";
    const std::string data = marked_text("flushed", 50000);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::fsync(fd), 0);

    switch (c.how) {
    case TAKEN_BY::FORCED_DISMOUNT:
        EXPECT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
        break;
    case TAKEN_BY::LOCK:
        EXPECT_EQ(call(IOCTL_VDISK_LOCK), 0u);
        EXPECT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
        break;
    case TAKEN_BY::DAEMON_STOP:
        daemon_->stop(SIGTERM);
        daemon_ = std::make_unique<Daemon>(dir_.path + "/rt", dir_.path + "/drives");
        ASSERT_TRUE(daemon_->start());
        break;
    }
    ::close(fd);

    DeviceClient dev(daemon_->socket(0));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'M'))).status, 0u);
    expect_clean(c.fs);
    ASSERT_EQ(dev.call(IOCTL_VDISK_LINK_DRIVE).status, 0u);
    const std::string back = read_file(file);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the flushed bytes differ";
    EXPECT_EQ(dev.call(IOCTL_VDISK_DISMOUNT, NOT_FORCED).status, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, FlushedDataSurvives,
                         ::testing::Values(TakeAwayCase{"FatForced", DISK_FS::FAT, TAKEN_BY::FORCED_DISMOUNT},
                                           TakeAwayCase{"FatLock", DISK_FS::FAT, TAKEN_BY::LOCK},
                                           TakeAwayCase{"FatDaemonStop", DISK_FS::FAT, TAKEN_BY::DAEMON_STOP},
                                           TakeAwayCase{"NtfsForced", DISK_FS::NTFS, TAKEN_BY::FORCED_DISMOUNT},
                                           TakeAwayCase{"NtfsLock", DISK_FS::NTFS, TAKEN_BY::LOCK},
                                           TakeAwayCase{"NtfsDaemonStop", DISK_FS::NTFS, TAKEN_BY::DAEMON_STOP}),
                         [](const ::testing::TestParamInfo<TakeAwayCase>& i) { return std::string(i.param.what); });

// Two daemons of one user (two runtime folders) share the drives root: the second one's
// start-up cleaning must leave the first one's live drive alone.
TEST_F(DaemonTest, SecondDaemonLeavesTheFirstOnesDrivesAlone) {
    const TestVolume v = make_volume("first.vmkv", 6, 16);
    ASSERT_EQ(mount(v, 'F'), 0u);
    format(v, DISK_FS::FAT);
    const std::string drive = daemon_->drive('F');
    ASSERT_TRUE(write_durably(drive + "/before.txt", "before"));

    ASSERT_EQ(::mkdir((dir_.path + "/rt2").c_str(), 0700), 0);
    Daemon second(dir_.path + "/rt2", dir_.path + "/drives");
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(is_live_mount(drive));
    EXPECT_EQ(read_file(drive + "/before.txt"), "before");
    EXPECT_TRUE(write_durably(drive + "/after.txt", "after"));
    second.stop();

    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    ASSERT_EQ(mount(v, 'F'), 0u);
    EXPECT_EQ(read_file(drive + "/after.txt"), "after");
}

// The disk file goes through the kernel's page cache: pages written and not yet flushed
// reach the volume when it is dismounted, and a locked volume's pages are not served from
// memory to a file opened before the lock.
TEST_F(DaemonTest, CachedDiskPagesFollowDismountAndLock) {
    const TestVolume v = make_volume("cached.vmkv", ET_AES256, 16);
    ASSERT_EQ(mount(v, 'C'), 0u);
    std::vector<char> sector(512, 'w');
    {
        const int fd = ::open(daemon_->disk(0).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, sector.data(), sector.size(), 8192), 512);
        ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
        ::close(fd);
    }
    ASSERT_EQ(mount(v, 'C'), 0u);
    std::vector<char> back(512, 0);
    const int fd = ::open(daemon_->disk(0).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 8192), 512);
    EXPECT_EQ(back, sector) << "a write left in the page cache at dismount";

    ASSERT_EQ(call(IOCTL_VDISK_LOCK), 0u);
    errno = 0;
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 8192), -1) << "a cached page of a locked volume";
    EXPECT_EQ(errno, ENOMEDIUM);
    ::close(fd);
}

// A small read of a disk file brings the 64 KiB span around it into the kernel's cache of
// the file, as a block device's read-ahead would, and nothing past it; the pages the
// reader had stay. A write still waiting in the cache inside a span read around later is
// neither overwritten there nor lost: it reads back, and is on the volume after a remount.
// A lock takes what was read around with it.
TEST_F(DaemonTest, SmallDiskReadsBringInTheirSpanAndLoseNoWrite) {
    const TestVolume v = make_volume("around.vmkv", ET_AES256, 16);
    ASSERT_EQ(mount(v, 'A'), 0u);
    const int fd = ::open(daemon_->disk(0).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<char> page(4096);
    ASSERT_EQ(::pread(fd, page.data(), page.size(), DISK_SPAN * 4 + 20 * 1024), 4096);
    EXPECT_EQ(span_held_soon(fd, DISK_SPAN * 4), DISK_SPAN / 4096) << "the span of a 4 KiB read";
    EXPECT_EQ(pages_held(fd, DISK_SPAN * 5, DISK_SPAN), 0u) << "the next span";

    // A write waits in the cache; a read elsewhere in its span asks for the span.
    const std::vector<char> written(4096, 'w');
    ASSERT_EQ(::pwrite(fd, written.data(), written.size(), DISK_SPAN * 8 + 40 * 1024), 4096);
    ASSERT_EQ(::pread(fd, page.data(), page.size(), DISK_SPAN * 8 + 4096), 4096);
    EXPECT_EQ(span_held_soon(fd, DISK_SPAN * 8), DISK_SPAN / 4096);
    ASSERT_EQ(::pread(fd, page.data(), page.size(), DISK_SPAN * 8 + 40 * 1024), 4096);
    EXPECT_EQ(page, written) << "the write, read back from the cache";
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);

    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
    ASSERT_EQ(mount(v, 'A'), 0u);
    const int again = ::open(daemon_->disk(0).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::pread(again, page.data(), page.size(), DISK_SPAN * 8 + 40 * 1024), 4096);
    EXPECT_EQ(page, written) << "the write, after a remount";

    ASSERT_EQ(::pread(again, page.data(), page.size(), DISK_SPAN * 12), 4096);
    EXPECT_EQ(span_held_soon(again, DISK_SPAN * 12), DISK_SPAN / 4096);
    ASSERT_EQ(call(IOCTL_VDISK_LOCK), 0u);
    errno = 0;
    EXPECT_EQ(::pread(again, page.data(), page.size(), DISK_SPAN * 12 + 32 * 1024), -1) << "a page read around, after the lock";
    EXPECT_EQ(errno, ENOMEDIUM);
    ::close(again);
}

// Three reads of a disk file in a row, each starting where the one before ended, make a
// stream, which is read ahead: all of twice its reach past its last read but the trip page,
// the reach past it; the stream's read of the trip page has it read further, with the
// reach doubled (from 256 KiB up to 2 MiB). Two reads in a row, and reads far apart, have
// nothing read ahead. A write waiting in the cache inside what is read ahead is neither
// overwritten nor lost, and a lock takes what was read ahead.
TEST_F(DaemonTest, StreamsOfDiskReadsAreReadAheadAndLoseNoWrite) {
    constexpr uint64_t KIB = 1024, MIB = 1 << 20, PAGE = 4096;
    constexpr size_t PIECE = 131072;
    const TestVolume v = make_volume("stream.vmkv", ET_AES256, 128);  // 64 MiB
    ASSERT_EQ(mount(v, 'S'), 0u);
    const int fd = ::open(daemon_->disk(0).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // No read-ahead of the kernel's own for this handle: each read below reaches the daemon
    // as one request of its size, and whatever else comes in was asked by the daemon.
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    std::vector<char> piece(PIECE);
    const auto reads_in_a_row = [&](int fd_, uint64_t at, int count) {
        for (int k = 0; k < count; ++k)
            ASSERT_EQ(::pread(fd_, piece.data(), PIECE, static_cast<off_t>(at + k * PIECE)),
                      static_cast<ssize_t>(PIECE));
    };
    // Waits until the kernel holds every page of the range; how many it holds.
    const auto held_soon = [&](int fd_, uint64_t offset, uint64_t length) {
        wait_for([&] { return pages_held(fd_, offset, length) == length / PAGE; }, std::chrono::milliseconds(5000));
        return pages_held(fd_, offset, length);
    };

    uint64_t end = 2 * MIB + 3 * PIECE;  // of the stream's last read
    const std::vector<char> written(PAGE, 'w');
    const uint64_t write_at = end + 300 * KIB;
    ASSERT_EQ(::pwrite(fd, written.data(), written.size(), static_cast<off_t>(write_at)), 4096);
    reads_in_a_row(fd, 2 * MIB, 3);
    uint64_t ahead = end, reach = 256 * KIB;
    for (const uint64_t expected_reach : {256 * KIB, 512 * KIB, MIB, 2 * MIB, 2 * MIB}) {
        SCOPED_TRACE(reach);
        ASSERT_EQ(reach, expected_reach);
        const uint64_t trip = end + reach, until = end + 2 * reach;
        EXPECT_EQ(held_soon(fd, trip + PAGE, until - trip - PAGE), (until - trip - PAGE) / PAGE) << "past the trip";
        EXPECT_EQ(held_soon(fd, ahead, trip - ahead), (trip - ahead) / PAGE) << "before the trip";
        EXPECT_EQ(pages_held(fd, trip, PAGE), 0u) << "the trip page";
        EXPECT_EQ(pages_held(fd, until, MIB), 0u) << "past what was asked";
        // The stream reaches its trip page.
        ASSERT_EQ(::pread(fd, piece.data(), PAGE, static_cast<off_t>(trip)), 4096);
        ahead = until;
        end = trip + PAGE;
        reach = std::min(2 * reach, 2 * MIB);
    }
    ASSERT_EQ(::pread(fd, piece.data(), PAGE, static_cast<off_t>(write_at)), 4096);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), piece.begin())) << "the write, read back from the cache";

    // Two reads in a row are no stream, nor are reads far apart. The reader takes its asks
    // in order: once a stream asked after them is in, whatever they had asked would be too.
    reads_in_a_row(fd, 20 * MIB, 2);
    ASSERT_EQ(::pread(fd, piece.data(), PIECE, static_cast<off_t>(26 * MIB)), static_cast<ssize_t>(PIECE));
    ASSERT_EQ(::pread(fd, piece.data(), PIECE, static_cast<off_t>(28 * MIB)), static_cast<ssize_t>(PIECE));
    reads_in_a_row(fd, 32 * MIB, 3);
    EXPECT_EQ(held_soon(fd, 32 * MIB + 3 * PIECE, 256 * KIB), 256 * KIB / PAGE);
    EXPECT_EQ(pages_held(fd, 20 * MIB + 2 * PIECE, MIB), 0u) << "after two reads in a row";
    EXPECT_EQ(pages_held(fd, 26 * MIB + PIECE, MIB), 0u) << "after a read that continued nothing";
    EXPECT_EQ(pages_held(fd, 28 * MIB + PIECE, MIB), 0u) << "after a read that continued nothing";
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);

    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
    ASSERT_EQ(mount(v, 'S'), 0u);
    const int again = ::open(daemon_->disk(0).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::posix_fadvise(again, 0, 0, POSIX_FADV_RANDOM), 0);
    ASSERT_EQ(::pread(again, piece.data(), PAGE, static_cast<off_t>(write_at)), 4096);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), piece.begin())) << "the write, after a remount";

    // A stream of the new mount is read ahead; the lock takes what was.
    reads_in_a_row(again, 40 * MIB, 3);
    const uint64_t read_ahead = 40 * MIB + 3 * PIECE;
    EXPECT_EQ(held_soon(again, read_ahead, 256 * KIB), 256 * KIB / PAGE);
    ASSERT_EQ(call(IOCTL_VDISK_LOCK), 0u);
    errno = 0;
    EXPECT_EQ(::pread(again, piece.data(), PAGE, static_cast<off_t>(read_ahead + 64 * KIB)), -1)
        << "a page read ahead, after the lock";
    EXPECT_EQ(errno, ENOMEDIUM);
    ::close(again);
}

// The reader of spans holds a disk file open: a dismount still goes, the disk folder is
// still unmounted when the daemon is told to end, and the reader ends with the daemon.
TEST_F(DaemonTest, DiskReaderLetsGoAtDismountAndEndsWithTheDaemon) {
    const TestVolume v = make_volume("reader.vmkv", ET_AES256, 16);
    ASSERT_EQ(mount(v, 'R'), 0u);
    const pid_t reader = disk_reader_of(daemon_->pid());
    ASSERT_GT(reader, 0);
    std::vector<char> page(4096);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int fd = ::open(daemon_->disk(0).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pread(fd, page.data(), page.size(), DISK_SPAN * 3), 4096);
        EXPECT_EQ(span_held_soon(fd, DISK_SPAN * 3), DISK_SPAN / 4096);
        ::close(fd);
        if (const std::optional<bool> held = holds_open(reader, daemon_->disk(0))) {
            EXPECT_TRUE(*held);
        }
        if (round == 0) {
            ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
            if (const std::optional<bool> held = holds_open(reader, daemon_->disk(0))) {
                EXPECT_FALSE(*held) << "after the dismount";
            }
            ASSERT_EQ(mount(v, 'R'), 0u);
        }
    }
    EXPECT_EQ(daemon_->stop_within(std::chrono::seconds(30)), 0) << "the daemon did not end while its reader held a disk file";
    EXPECT_TRUE(process_ended(reader)) << "the reader outlived the daemon";
    EXPECT_TRUE(mounts_below(dir_.path).empty()) << "the disk folder stayed mounted";
}

// The reader killed alone takes the spans with it, nothing else: the disk file reads as
// written, a dismount and the daemon's end go as ever.
TEST_F(DaemonTest, KilledDiskReaderLeavesTheDiskFileServed) {
    const TestVolume v = make_volume("readerkill.vmkv", ET_AES256, 16);
    ASSERT_EQ(mount(v, 'R'), 0u);
    const pid_t reader = disk_reader_of(daemon_->pid());
    ASSERT_GT(reader, 0);
    std::vector<char> written(DISK_SPAN * 4);
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<char>(i * 7 + i / 4096);
    {
        const int fd = ::open(daemon_->disk(0).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        ASSERT_EQ(::fsync(fd), 0);
        std::vector<char> page(4096);
        ASSERT_EQ(::pread(fd, page.data(), page.size(), DISK_SPAN * 6), 4096);  // the reader opens the file
        span_held_soon(fd, DISK_SPAN * 6);
        ::close(fd);
    }
    ASSERT_EQ(::kill(reader, SIGKILL), 0);
    EXPECT_TRUE(wait_for([&] { return process_ended(reader); }));
    const int fd = ::open(daemon_->disk(0).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<char> page(4096);
    for (size_t at = 0; at < written.size(); at += 3 * 4096 + 512) {
        ASSERT_EQ(::pread(fd, page.data(), page.size(), static_cast<off_t>(at)), 4096) << at;
        const size_t n = std::min(page.size(), written.size() - at);
        EXPECT_TRUE(std::equal(page.begin(), page.begin() + static_cast<long>(n), written.begin() + static_cast<long>(at)))
            << at;
    }
    ::close(fd);
    EXPECT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    EXPECT_EQ(daemon_->stop_within(std::chrono::seconds(30)), 0);
}

// The daemon's threads by id.
std::set<std::string> task_ids(pid_t pid) {
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ids.insert(e.path().filename().string());
    return ids;
}

// The disk file's workers serve request after request: a thread started and ended for
// every sector read would cost more than the read.
TEST_F(DaemonTest, DiskFileWorkersOutliveTheirRequests) {
    const TestVolume v = make_volume("threads.vmkv", ET_AES256, 16);
    ASSERT_EQ(mount(v, 'T'), 0u);
    const int fd = ::open(daemon_->disk(0).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char sector[512];
    auto reads = [&] {
        for (int i = 0; i < 400; ++i) ASSERT_EQ(::pread(fd, sector, sizeof sector, 512 * (i % 64)), 512);
    };
    reads();
    // Threads of the mount itself may still be finishing (seen under the sanitizers): the
    // count starts once the daemon's threads have stayed the same for a moment.
    std::set<std::string> before = task_ids(daemon_->pid());
    for (int settle = 0; settle < 50; ++settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::set<std::string> now = task_ids(daemon_->pid());
        if (now == before) break;
        before = std::move(now);
    }
    reads();
    const std::set<std::string> after = task_ids(daemon_->pid());
    ::close(fd);
    size_t started = 0, ended = 0;
    for (const auto& id : after) started += before.count(id) == 0;
    for (const auto& id : before) ended += after.count(id) == 0;
    EXPECT_EQ(ended, 0u) << "threads ended during 400 reads";
    EXPECT_LE(started, 2u) << "threads started for 400 reads";
}

// A disk file still held open (by a file system on it that has not let go, or anyone)
// keeps the disk folder's connection after its unmount: the daemon still ends when told.
TEST_F(DaemonTest, StopsWhileItsDiskFileIsHeldOpen) {
    const TestVolume v = make_volume("held.vmkv", ET_AES256, 16);
    ASSERT_EQ(mount(v, 'H'), 0u);
    const int fd = ::open(daemon_->disk(0).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char sector[512];
    int read = 0;
    while (read < 64 && ::pread(fd, sector, sizeof sector, 512 * read) == 512) ++read;
    EXPECT_EQ(read, 64);
    EXPECT_EQ(daemon_->stop_within(std::chrono::seconds(30)), 0) << "the daemon did not end with its disk file open";
    ::close(fd);
}

// A drive folder exists only while a file system is mounted there; whatever ended the
// mount, nothing written to the folder's path can land on the host in the clear.
TEST_F(DaemonTest, DriveFolderExistsOnlyWhileMounted) {
    const TestVolume v = make_volume("folder.vmkv", ET_AES256, 16);
    const std::string drive = daemon_->drive('D');
    expect_no_open_folder('D', "before any mount");
    ASSERT_EQ(mount(v, 'D'), 0u);
    expect_no_open_folder('D', "unformatted disk");

    // A disk that claims NTFS but holds none: the server fails, and the folder goes too.
    {
        std::vector<char> sector(512, 0);
        std::memcpy(sector.data() + 3, "NTFS    ", 8);
        const int fd = ::open(daemon_->disk(0).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, sector.data(), sector.size(), 0), 512);
        ::close(fd);
        EXPECT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
        expect_no_open_folder('D', "a server that failed to start");
    }

    format(v, DISK_FS::FAT);
    ASSERT_TRUE(is_live_mount(drive));
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    expect_no_open_folder('D', "clean dismount");
    EXPECT_FALSE(std::filesystem::exists(drive)) << "a clean close removes the folder";

    ASSERT_EQ(mount(v, 'D'), 0u);
    ASSERT_TRUE(is_live_mount(drive));
    const int fd = ::open((drive + "/open.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
    expect_no_open_folder('D', "forced dismount");
    ::close(fd);

    ASSERT_EQ(mount(v, 'D'), 0u);
    ASSERT_TRUE(is_live_mount(drive));
    ASSERT_EQ(call(IOCTL_VDISK_LOCK), 0u);
    expect_no_open_folder('D', "lock");
    ASSERT_EQ(call(IOCTL_VDISK_LOCK, LOCK_KEY), 0u);
    ASSERT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
    ASSERT_TRUE(is_live_mount(drive));
    daemon_->stop();
    expect_no_open_folder('D', "daemon stopped");
}

// Started as the driver client starts it (a pid file through the supervisor), the daemon
// leaves neither its pid file nor its sockets behind when it is told to stop, by any of
// its stop signals, even one its starter ignored.
TEST_F(DaemonTest, OrderlyExitLeavesNoPidFileOrSockets) {
    daemon_->stop();
    const std::string runtime = dir_.path + "/rt";
    // The supervisor finds the runtime folder, and the daemon both folders, in the
    // environment.
    struct ENVIRONMENT {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        void set(const char* name, const std::string& value) {
            const char* old = std::getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
        ~ENVIRONMENT() {
            for (const auto& [name, value] : saved)
                value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    } environment;
    environment.set("VELLUMARK_RUNTIME_DIR", runtime);
    environment.set("VELLUMARK_DRIVES_ROOT", dir_.path + "/drives");
    const TestVolume v = make_volume("pid.vmkv", 6, 16);

    const struct {
        int signal;
        bool starter_ignores_it;
    } cases[] = {{SIGTERM, false}, {SIGINT, true}, {SIGHUP, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        ServiceSupervisor supervisor("brnocknt", BRNOCKNT_PATH);
        const sighandler_t before = std::signal(c.signal, c.starter_ignores_it ? SIG_IGN : SIG_DFL);
        const int started = supervisor.start();
        std::signal(c.signal, before);
        ASSERT_EQ(started, 0);
        int pid = 0;
        ASSERT_TRUE(supervisor.running(&pid));
        // Not our child: a failed check must still not leave it running.
        struct STOP_AT_END {
            int pid;
            ~STOP_AT_END() {
                if (process_runs_program(pid, BRNOCKNT_PATH)) ::kill(pid, SIGKILL);
                wait_for([&] { return !process_runs_program(pid, BRNOCKNT_PATH); }, std::chrono::seconds(60));
            }
        } stop_at_end{pid};
        ASSERT_TRUE(wait_for([&] { return DeviceClient(daemon_->socket(0)).connected(); }));
        ASSERT_EQ(mount(v, 'P'), 0u);
        ASSERT_EQ(call(IOCTL_VDISK_NEW_DEVICE, {0, 0, 0, 0}), 0u);
        ASSERT_TRUE(wait_for([&] { return DeviceClient(daemon_->socket(1)).connected(); }));

        ASSERT_EQ(::kill(pid, c.signal), 0);
        // Gone is: its lock let go too, which comes a moment after its program left /proc.
        ASSERT_TRUE(wait_for([&] { return !process_runs_program(pid, BRNOCKNT_PATH) && !supervisor.running(); },
                             std::chrono::seconds(60)));
        EXPECT_FALSE(std::filesystem::exists(runtime + "/brnocknt.pid"));
        for (unsigned unit : {0u, 1u}) EXPECT_FALSE(std::filesystem::exists(daemon_->socket(unit))) << unit;
        EXPECT_FALSE(std::filesystem::exists(runtime + "/dev"));
        EXPECT_FALSE(std::filesystem::exists(runtime + "/disk"));
        EXPECT_TRUE(mounts_below(dir_.path).empty());
    }
}

// Sectors that went through the disk file (whole and partial writes, single and
// sequential reads, the drive check of the first sector) leave no copy anywhere in the
// daemon once their volume is dismounted: not in the disk folder's request buffers, not
// in the unit's, not on the stacks of its ended threads.
TEST_F(DaemonTest, DismountLeavesNoPlaintextInTheDaemon) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed blocks in quarantine and its shadow is too large to search";
#endif
    if (!vmk_test::memory_searchable(daemon_->pid())) GTEST_SKIP() << "the daemon's memory cannot be read here";
    constexpr size_t SPAN = 256 * 1024;
    std::unique_ptr<uint8_t, decltype(&std::free)> data(static_cast<uint8_t*>(std::aligned_alloc(4096, 4 * SPAN)),
                                                        &std::free);
    ASSERT_TRUE(data);
    for (const uint32_t type : {ET_AES128, ET_TWOFISH256}) {
        SCOPED_TRACE(type);
        const TestVolume v = make_volume("plain" + std::to_string(type) + ".vmkv", type, 16);
        ASSERT_EQ(mount(v, 'P'), 0u);
        const std::vector<uint8_t> marker = vmk_test::inverted_marker(0x3A, 53, type);
        // Twice in every sector: a freed small block loses its first bytes to the allocator.
        for (size_t at = 0; at < 4 * SPAN; at += 256) vmk_test::uninvert(marker, data.get() + at);
        {
            const int direct = ::open(daemon_->disk(0).c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
            ASSERT_GE(direct, 0);
            EXPECT_EQ(::pwrite(direct, data.get(), 4 * SPAN, 0), static_cast<ssize_t>(4 * SPAN));
            EXPECT_EQ(::pwrite(direct, data.get(), 512, 5 * SPAN), 512);
            for (size_t k = 0; k < 3; ++k)
                EXPECT_EQ(::pread(direct, data.get(), SPAN, static_cast<off_t>(k * SPAN)), static_cast<ssize_t>(SPAN));
            EXPECT_EQ(::pread(direct, data.get(), 4096, 3 * SPAN), 4096);
            ::close(direct);
            // A write of part of a sector is merged with the sector around it.
            const int cached = ::open(daemon_->disk(0).c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(cached, 0);
            EXPECT_EQ(::pwrite(cached, data.get(), 100, 6 * SPAN + 7), 100);
            EXPECT_EQ(::fsync(cached), 0);
            ::close(cached);
        }
        OPENSSL_cleanse(data.get(), 4 * SPAN);
        EXPECT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u) << "the first sector, marked, is no file system's";
        ASSERT_GT(vmk_test::plaintext_places(marker, daemon_->pid()).size(), 0u)
            << "the search must see what the daemon holds";

        ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
        const std::vector<uintptr_t> left = vmk_test::plaintext_places(marker, daemon_->pid());
        EXPECT_TRUE(left.empty()) << vmk_test::describe_places(left, daemon_->pid());
    }

    // The same for a file written and read through the drive folder's file system.
    const TestVolume v = make_volume("plainfat.vmkv", ET_TWOFISH256, 16);
    ASSERT_EQ(mount(v, 'F'), 0u);
    format(v, DISK_FS::FAT);
    const std::vector<uint8_t> marker = vmk_test::inverted_marker(0x6B, 29);
    for (size_t at = 0; at < SPAN; at += 256) vmk_test::uninvert(marker, data.get() + at);
    const std::string file = daemon_->drive('F') + "/marked.bin";
    ASSERT_TRUE(write_durably(file, std::string(reinterpret_cast<const char*>(data.get()), SPAN)));
    OPENSSL_cleanse(data.get(), SPAN);
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, data.get(), SPAN, 0), static_cast<ssize_t>(SPAN));
        ::close(fd);
    }
    OPENSSL_cleanse(data.get(), SPAN);
    ASSERT_GT(vmk_test::plaintext_places(marker, daemon_->pid()).size(), 0u)
        << "the search must see what the daemon holds";
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
    const std::vector<uintptr_t> left = vmk_test::plaintext_places(marker, daemon_->pid());
    EXPECT_TRUE(left.empty()) << vmk_test::describe_places(left, daemon_->pid());
}

TEST_F(DaemonTest, TwoUnitsServeTwoVolumesAtOnce) {
    const TestVolume a = make_volume("a.vmkv", 6, 16);
    const TestVolume b = make_volume("b.vmkv", 6, 16);
    ASSERT_EQ(mount(a, 'P'), 0u);
    ASSERT_EQ(call(IOCTL_VDISK_NEW_DEVICE, {0, 0, 0, 0}), 0u);
    ASSERT_TRUE(wait_for([&] { return DeviceClient(daemon_->socket(1)).connected(); }));
    ASSERT_EQ(mount(b, 'Q', 1), 0u);
    format(a, DISK_FS::FAT, 0);
    format(b, DISK_FS::FAT, 1);
    ASSERT_TRUE(write_durably(daemon_->drive('P') + "/who.txt", "a"));
    ASSERT_TRUE(write_durably(daemon_->drive('Q') + "/who.txt", "b"));
    EXPECT_EQ(read_file(daemon_->drive('P') + "/who.txt"), "a");
    EXPECT_EQ(read_file(daemon_->drive('Q') + "/who.txt"), "b");
    // A daemon ending on a signal dismounts everything; TearDown checks no mount is left.
}

// A drive letter is one unit's from its mount to its dismount, whichever client asks:
// another unit asked for it is refused "in use" and stays free, also while the holder is
// locked; a failed mount and a dismount give the letter back.
TEST_F(DaemonTest, ADriveLetterBelongsToOneUnitAtATime) {
    const TestVolume a = make_volume("a.vmkv", 6, 16);
    const TestVolume b = make_volume("b.vmkv", 6, 16);
    TestVolume refused_type = b;
    refused_type.encryption_type = 4;
    const uint32_t in_use = VDISK_ERROR_STATUS(VE_DRIVE_IN_USE);
    const auto unit_in_use = [&](unsigned unit) {
        const Answer s = DeviceClient(daemon_->socket(unit)).call(IOCTL_VDISK_QUERY_INFO, {}, 536);
        EXPECT_EQ(s.output.size(), 536u);
        return s.output.size() == 536u && vmk::load_le32(s.output.data()) != 0;
    };

    ASSERT_EQ(mount(a, 'P'), 0u);
    ASSERT_EQ(call(IOCTL_VDISK_NEW_DEVICE, {0, 0, 0, 0}), 0u);
    ASSERT_TRUE(wait_for([&] { return DeviceClient(daemon_->socket(1)).connected(); }));
    EXPECT_EQ(mount(b, 'P', 1), in_use);
    EXPECT_FALSE(unit_in_use(1));
    // The same volume on a second unit: its file is in use, which is no disk fault.
    EXPECT_EQ(mount(a, 'R', 1), VDISK_ERROR_STATUS(VE_CANNOT_OPEN_FILE));
    EXPECT_FALSE(unit_in_use(1));
    ASSERT_EQ(call(IOCTL_VDISK_LOCK), 0u);
    EXPECT_EQ(mount(b, 'P', 1), in_use) << "a locked drive keeps its letter for the unlock";
    ASSERT_EQ(call(IOCTL_VDISK_LOCK, LOCK_KEY), 0u);

    EXPECT_EQ(mount(refused_type, 'Q', 1), VDISK_ERROR_STATUS(VE_UNSUPPORTED_ENCRYPTION));
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, FORCED), 0u);
    EXPECT_EQ(mount(a, 'Q'), 0u) << "the failed mount gave Q back";
    EXPECT_EQ(mount(b, 'P', 1), 0u) << "the dismount gave P back";
    EXPECT_TRUE(unit_in_use(0));
    EXPECT_TRUE(unit_in_use(1));
}

// What the person keeps at a drive's path (a file, a folder with files) is theirs: the
// drive is not linked there, and nothing of it is changed or hidden.
TEST_F(DaemonTest, PersonsOwnFileOrFolderAtADrivePathIsLeftAlone) {
    const TestVolume v = make_volume("own.vmkv", ET_AES256);
    ASSERT_EQ(mount(v, 'K'), 0u);
    format(v, DISK_FS::FAT);
    ASSERT_TRUE(is_live_mount(daemon_->drive('K')));
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);

    const std::string path = daemon_->drive('K');
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "a file");
        const std::string file = folder ? path + "/notes.txt" : path;
        if (folder) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        }
        std::ofstream(file) << "mine\n";
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        ASSERT_EQ(mount(v, 'K'), 0u);
        EXPECT_FALSE(is_live_mount(path));
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(read_file(file), "mine\n");
        ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "left as it was after the close too";
        std::filesystem::remove_all(path);
    }
}

// Helpers the daemon starts (fsck.fat for a FAT left dirty, ntfsfix and ntfs-3g for NTFS)
// come from the system's folders, whatever search path the daemon was started with.
TEST_F(DaemonTest, HelpersComeFromTheSystemNotTheSearchPath) {
    const std::string bin = dir_.path + "/bin", log = dir_.path + "/ran.log";
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    for (const char* name : {"fsck.fat", "ntfsfix", "ntfs-3g", "fusermount", "fusermount3"}) {
        const std::string fake = bin + "/" + name;
        std::ofstream(fake) << "#!/bin/sh\necho " << name << " >> '" << log << "'\nexit 1\n";
        ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    }
    const char* path = std::getenv("PATH");
    daemon_->stop();
    daemon_ = std::make_unique<Daemon>(dir_.path + "/rt", dir_.path + "/drives",
                                       std::vector<std::string>{"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(daemon_->start());

    // A FAT whose clean bit is clear is checked and repaired before it is served.
    const TestVolume v = make_volume("helpers.vmkv", ET_AES256);
    DeviceClient dev(daemon_->socket(0));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'K'))).status, 0u);
    std::string out;
    ASSERT_EQ(run_program({"mkfs.fat", "-F", "16", "-n", "VMKTEST", daemon_->disk(0)}, &out), 0) << out;
    {
        const int disk = ::open(daemon_->disk(0).c_str(), O_RDWR);
        ASSERT_GE(disk, 0);
        uint8_t reserved[2], entry[2];
        ASSERT_EQ(::pread(disk, reserved, 2, 14), 2);
        const off_t fat1 = off_t{512} * (reserved[0] | reserved[1] << 8) + 2;  // FAT[1]
        ASSERT_EQ(::pread(disk, entry, 2, fat1), 2);
        ASSERT_NE(entry[1] & 0x80, 0) << "made clean";
        entry[1] &= 0x7F;  // the clean bit
        ASSERT_EQ(::pwrite(disk, entry, 2, fat1), 2);
        ::fsync(disk);
        ::close(disk);
    }
    ASSERT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
    EXPECT_TRUE(is_live_mount(daemon_->drive('K')));
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);

    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'K'))).status, 0u);
    expect_fat_clean();
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);

    // NTFS is served by ntfs-3g, after ntfsfix looked at it.
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'K'))).status, 0u);
    format(v, DISK_FS::NTFS);
    EXPECT_TRUE(is_live_mount(daemon_->drive('K')));
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);

    EXPECT_EQ(read_file(log), "") << "a helper ran from the search path";
}

// A header may be as short as 1024 bytes: what is written to the drive behind it is kept
// where it belongs, whatever alignment unbuffered I/O on the host file wants.
TEST_F(DaemonTest, ShortHeaderKeepsWhatIsWritten) {
    for (const uint32_t offset : {1024u, 1536u}) {
        SCOPED_TRACE(offset);
        TestVolume v = make_volume("short" + std::to_string(offset) + ".vmkv", ET_AES256);
        v.data_offset = offset;
        write_volume(v);
        ASSERT_EQ(mount(v, 'K'), 0u);
        format(v, DISK_FS::FAT);
        ASSERT_TRUE(is_live_mount(daemon_->drive('K')));
        const std::string data = std::string(300000, 'x') + "end";
        ASSERT_TRUE(write_durably(daemon_->drive('K') + "/kept.txt", data));
        ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
        ASSERT_EQ(mount(v, 'K'), 0u);
        EXPECT_EQ(read_file(daemon_->drive('K') + "/kept.txt"), data);
        ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
        ASSERT_EQ(DeviceClient(daemon_->socket(0)).call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'K'))).status, 0u);
        expect_fat_clean();
        ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    }
}

}  // namespace

namespace {

// The options the kernel shows for the mount at a folder (/proc/self/mounts), or "".
std::string mount_options(const std::string& folder) {
    std::ifstream in("/proc/self/mounts");
    std::string source, point, type, options, rest;
    std::string found;
    while (in >> source >> point >> type >> options && std::getline(in, rest))
        if (point == folder) found = options;
    return found;
}

// A drive folder is its owner's alone, whoever opened it and whatever serves it: no other
// user may list it, read a file in it or make one, even where every folder above it lets
// them through.
TEST_F(DaemonTest, DriveFoldersAreTheirOwnersAlone) {
    for (const DISK_FS fs : {DISK_FS::FAT, DISK_FS::NTFS}) {
        const bool ntfs = fs == DISK_FS::NTFS;
        SCOPED_TRACE(ntfs ? "NTFS" : "FAT");
        const char letter = ntfs ? 'N' : 'F';
        const TestVolume v = make_volume(ntfs ? "own-ntfs.vmkv" : "own-fat.vmkv");
        ASSERT_EQ(mount(v, letter), 0u);
        format(v, fs);
        const std::string drive = daemon_->drive(letter);
        ASSERT_TRUE(is_live_mount(drive));
        ASSERT_TRUE(write_durably(drive + "/owner.txt", "mine"));
        const std::string options = mount_options(drive);
        EXPECT_EQ((options + ",").find("allow_other,"), std::string::npos) << options;
        struct stat st {};
        ASSERT_EQ(::stat((drive + "/owner.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        if (ntfs) {
            EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
        }

        if (::geteuid() == 0) {
            for (const std::string& folder : {dir_.path, dir_.path + "/drives"}) ::chmod(folder.c_str(), 0711);
            const pid_t other = ::fork();
            if (other == 0) {
                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
                int got_in = 0;
                if (::open((drive + "/owner.txt").c_str(), O_RDONLY) >= 0) got_in |= 1;
                if (::open((drive + "/other.txt").c_str(), O_WRONLY | O_CREAT, 0666) >= 0) got_in |= 2;
                if (DIR* d = ::opendir(drive.c_str())) {
                    got_in |= 4;
                    ::closedir(d);
                }
                ::_exit(got_in);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(other, &status, 0), other);
            for (const std::string& folder : {dir_.path, dir_.path + "/drives"}) ::chmod(folder.c_str(), 0700);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "another user got in (1 read, 2 wrote, 4 listed)";
        }
        ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    }
}

}  // namespace

namespace {

uint16_t le16_at(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

}  // namespace

// A volume whose FAT lets one file's chain run on into another's, as someone else may hand
// it out: the daemon serves it read-only, so a delete and a new file through the drive
// folder change nothing, and the other file is whole when the volume comes back.
TEST_F(DaemonTest, FatWithSharedChainsIsServedReadOnly) {
    const TestVolume v = make_volume("shared.vmkv");
    ASSERT_EQ(mount(v, 'M'), 0u);
    const std::string disk = daemon_->disk(0), drive = daemon_->drive('M');
    std::string out;
    ASSERT_EQ(run_program({"mkfs.fat", "-F", "16", "-s", "4", disk}, &out), 0) << out;
    const std::string a(5000, 'a'), b(5000, 'b');
    for (const auto& [name, data] : {std::pair{"a.txt", a}, std::pair{"b.txt", b}}) {
        const std::string file = dir_.path + "/" + name;
        std::ofstream(file, std::ios::binary) << data;
        ASSERT_EQ(run_program({"mcopy", "-i", disk, file, std::string("::/") + name}, &out), 0) << out;
    }
    {
        // A.TXT's last cluster points on to B.TXT's first.
        const std::string bytes = read_file(disk).substr(0, 1 << 20);
        const size_t bps = le16_at(bytes, 11), fat = le16_at(bytes, 14) * bps;
        const size_t root = fat + static_cast<size_t>(static_cast<uint8_t>(bytes[16])) * le16_at(bytes, 22) * bps;
        auto first_cluster = [&](const char* short_name) {
            for (size_t at = root; at + 32 <= bytes.size(); at += 32)
                if (bytes.compare(at, 11, short_name) == 0) return le16_at(bytes, at + 26);
            ADD_FAILURE() << short_name;
            return uint16_t{0};
        };
        uint16_t last = first_cluster("A       TXT");
        while (le16_at(bytes, fat + last * 2u) < 0xFFF8) last = le16_at(bytes, fat + last * 2u);
        const uint16_t next = first_cluster("B       TXT");
        const int fd = ::open(disk.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, &next, 2, static_cast<off_t>(fat + last * 2u)), 2);
        ::close(fd);
    }
    ASSERT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
    ASSERT_TRUE(is_live_mount(drive));
    EXPECT_EQ(read_file(drive + "/b.txt"), b);
    errno = 0;
    EXPECT_NE(::unlink((drive + "/a.txt").c_str()), 0) << "a file whose chain another file shares was deleted";
    EXPECT_EQ(errno, EROFS);
    EXPECT_FALSE(write_durably(drive + "/new.bin", std::string(64 * 1024, 'n')));
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, vmk_test::NOT_FORCED), 0u);

    DeviceClient dev(daemon_->socket(0));
    ASSERT_EQ(dev.call(IOCTL_VDISK_MOUNT, bytes_of(mount_record(v, 'M'))).status, 0u);
    const std::string copy = dir_.path + "/b.back";
    EXPECT_EQ(run_program({"mcopy", "-n", "-i", disk, "::/b.txt", copy}, &out), 0) << out;
    EXPECT_EQ(read_file(copy), b);
    EXPECT_EQ(run_program({"mcopy", "-n", "-i", disk, "::/a.txt", dir_.path + "/a.back"}, &out), 0) << out;
    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, vmk_test::NOT_FORCED), 0u);
}
