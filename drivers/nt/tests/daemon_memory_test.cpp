// The daemon's memory stays near its caches whatever a drive goes through: thousands of
// small files written, read back and deleted keep it within its FAT block cache and a small
// sum per drive, and once the volume is closed it is back near where it started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "ciphers/encryption_type.h"
#include "drivers/fat/tests/acknowledged_writes.h"
#include "drivers/nt/tests/daemon_fixture.h"

namespace {

using namespace vmk_test;
using namespace vmk_ack;

constexpr size_t MIB = 1024 * 1024;

// Resident memory of a process in bytes (0 when it cannot be read).
size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

class DaemonMemory : public DaemonTest {};

// 3,000 files of 4-64 KiB (about 100 MiB, half again the FAT drive's 64 MiB block cache)
// written, each read back from the drive (its pages dropped first) and deleted. The
// allocator kept the space of every cache block freed, and the daemon grew past 250 MiB.
TEST_F(DaemonMemory, SmallFilesStayWithinTheCachesAndAClosedVolumeGivesItBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory on purpose";
#endif
    const TestVolume v = make_volume("memory.vmkv", ET_AES256, 576);  // 288 MiB
    ASSERT_EQ(mount(v, 'M'), 0u);
    std::string out;
    ASSERT_EQ(run_program({"mkfs.fat", "-F", "32", daemon_->disk(0)}, &out), 0) << out;
    ASSERT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
    const std::string drive = daemon_->drive('M');
    ASSERT_TRUE(is_live_mount(drive));
    const pid_t pid = daemon_->pid();
    const size_t at_start = resident_bytes(pid);
    ASSERT_GT(at_start, 0u);

    std::atomic<bool> done{false};
    std::atomic<size_t> peak{at_start};
    std::thread watch([&] {
        while (!done) {
            peak = std::max(peak.load(), resident_bytes(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::mt19937 sizes(7);
    constexpr int FILES = 3000;
    std::vector<std::string> names;
    const std::string data = seeded_bytes(64 * 1024, 3);
    for (int i = 0; i < FILES; ++i) {
        names.push_back(drive + "/f" + std::to_string(i) + ".bin");
        const size_t size = (4 + sizes() % 61) * 1024;
        ASSERT_EQ(write_whole(names.back(), data.substr(0, size), O_WRONLY), "") << names.back();
    }
    ::sync();
    for (const std::string& name : names) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        char buffer[64 * 1024];
        ASSERT_GT(::read(fd, buffer, sizeof buffer), 0) << name;
        ::close(fd);
    }
    for (const std::string& name : names) ASSERT_EQ(::unlink(name.c_str()), 0) << name;
    ::sync();
    done = true;
    watch.join();
    EXPECT_LT(peak.load(), 160 * MIB) << "the daemon grew to " << peak.load() / MIB << " MiB (from "
                                        << at_start / MIB << ")";

    ASSERT_EQ(call(IOCTL_VDISK_DISMOUNT, NOT_FORCED), 0u);
    // Freed memory goes back within a few seconds of the last work.
    EXPECT_TRUE(wait_for([&] { return resident_bytes(pid) < 48 * MIB; }, std::chrono::seconds(20)))
        << "with the volume closed the daemon still holds " << resident_bytes(pid) / MIB << " MiB";
}

}  // namespace
