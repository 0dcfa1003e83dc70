// The server killed (SIGKILL) while a writer streams files and fsyncs each: every file
// whose fsync returned is intact after repair, fsck.fat has no remark after the repair,
// and the folder of a dead server answers ENOTCONN until it is detached.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;

std::string content_of(int round, int k)
{
    std::mt19937 rng(static_cast<uint32_t>(round * 100000 + k));
    std::string s(1000 + (static_cast<size_t>(k) * 7919) % 150000, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string path_of(int round, int k) { return "/round " + std::to_string(round) + "/file " + std::to_string(k) + ".bin"; }

// Child: writes files one after another, each fsynced before its number goes down the
// pipe; the next one is always open and half written.
[[noreturn]] void writer(const std::string& mnt, int round, int pipe_fd)
{
    ::mkdir((mnt + "/round " + std::to_string(round)).c_str(), 0755);
    for (int k = 0;; ++k) {
        std::string data = content_of(round, k);
        int fd = ::open((mnt + path_of(round, k)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0)
            _exit(1);
        size_t half = data.size() / 2;
        if (::write(fd, data.data(), half) != static_cast<ssize_t>(half) ||
            ::write(fd, data.data() + half, data.size() - half) != static_cast<ssize_t>(data.size() - half) ||
            ::fsync(fd) != 0)
            _exit(1);
        if (::write(pipe_fd, &k, sizeof k) != sizeof k)
            _exit(1);
        ::close(fd);
    }
}

TEST(FatCrash, FsyncedFilesSurviveAKilledServer)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, 40960, "-F 32 -s 1");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    std::map<int, int> synced;  // round -> files whose fsync returned
    for (int round = 0; round < 4; ++round) {
        C_DRIVE drive;
        std::string out;
        ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t child = fork();
        if (child == 0) {
            ::close(p[0]);
            writer(mnt, round, p[1]);
        }
        ::close(p[1]);
        int k = -1, last = -1;
        while (last < 8 + 3 * round && ::read(p[0], &k, sizeof k) == sizeof k)
            last = k;
        drive.kill_hard();
        // Whatever fsync returned after the kill is counted too.
        while (::read(p[0], &k, sizeof k) == sizeof k)
            last = k;
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ::close(p[0]);
        synced[round] = last + 1;
        ASSERT_GE(last, 0) << "round " << round;

        struct stat st {};
        errno = 0;
        EXPECT_NE(::stat(mnt.c_str(), &st), 0);
        EXPECT_EQ(errno, ENOTCONN) << "round " << round;
        drive.detach();

        C_FAT_FILE_DEVICE probe;
        ASSERT_EQ(probe.open(img, true), 0);
        EXPECT_TRUE(C_FAT_VOLUME::fat_volume_is_dirty(probe)) << "the clean bit stays clear after a kill";
        probe.close();
        S_RUN repair = run(vmk_test::outside_tool("fsck.fat") + " -a " + quote(img));
        EXPECT_LE(repair.status, 1) << repair.output;
        EXPECT_EQ(fsck_remarks(img), "") << "round " << round;

        auto m = mount_image(img, true);
        ASSERT_TRUE(m);
        for (const auto& [r, count] : synced)
            for (int i = 0; i < count; ++i)
                EXPECT_TRUE(volume_read(*m->volume, path_of(r, i)) == content_of(r, i)) << path_of(r, i);
    }
}

}  // namespace
