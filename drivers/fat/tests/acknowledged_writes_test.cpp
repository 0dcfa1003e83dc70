// What a drive folder acknowledges is on the volume: a write that does not fit, or that
// crosses 4 GiB - 1, fails at the call (or for a file the kernel caches, at its fsync or
// close), and everything written before stays. Served by vmkfatdrive, checked afterwards
// with fsck.fat -n and mtools.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/fat/tests/acknowledged_writes.h"
#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;
using namespace vmk_ack;

bool starts_with(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

struct S_FULL_CASE {
    const char* name;
    uint64_t kib;
    const char* args;
    int flags;  // O_WRONLY: written straight through near full; O_RDWR: cached by the kernel
};

void PrintTo(const S_FULL_CASE& c, std::ostream* out) { *out << c.name; }

class FullDrive : public ::testing::TestWithParam<S_FULL_CASE> {
protected:
    void SetUp() override
    {
        make_image(img_, GetParam().kib, GetParam().args);
        ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
        std::string out;
        ASSERT_TRUE(drive_.start(img_, mnt_, false, &out)) << out;
    }

    // Stops the drive: the volume is clean, and holds each file as given.
    void expect_on_volume(const std::map<std::string, std::string>& files)
    {
        ASSERT_EQ(drive_.stop(), 0);
        EXPECT_EQ(fsck_remarks(img_), "");
        for (const auto& [name, data] : files)
            EXPECT_TRUE(mtools_read(img_, "/" + name) == data) << name;
    }

    C_TEMP_DIR tmp_;
    std::string img_ = tmp_ / "v.img", mnt_ = tmp_ / "mnt";
    C_DRIVE drive_;
};

// A filler leaves 50,000 bytes free; then 200,000 bytes are copied in. The copy must fail
// (at a write when the file is written straight through, else at its fsync), the filler
// stays whole, and what of the copy is on the volume is its beginning.
TEST_P(FullDrive, CopyPastTheFreeSpaceFails)
{
    const std::string filler = seeded_bytes(free_bytes(mnt_) - 50000, 1);
    ASSERT_EQ(write_whole(mnt_ + "/filler.bin", filler, O_WRONLY), "");
    ::sync();
    const std::string copy = seeded_bytes(200000, 2);
    if (GetParam().flags == O_WRONLY) {
        write_file(tmp_ / "copy.bin", copy);
        S_RUN r = run("cp " + quote(tmp_ / "copy.bin") + " " + quote(mnt_ + "/copy.bin"));
        EXPECT_NE(r.status, 0) << "cp acknowledged a copy that does not fit";
        EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
    } else {
        const std::string how = write_whole(mnt_ + "/copy.bin", copy, O_RDWR);
        EXPECT_TRUE(starts_with(how, "write") || starts_with(how, "fsync")) << how;
        EXPECT_NE(how.find(std::strerror(ENOSPC)), std::string::npos) << how;
    }
    expect_on_volume({{"filler.bin", filler}});
    std::string kept;
    if (mtools_try_read(img_, "/copy.bin", kept)) {
        EXPECT_LT(kept.size(), copy.size());
        EXPECT_TRUE(copy.compare(0, kept.size(), kept) == 0) << "the copy's beginning";
    }
}

// Files of 1,500,000 bytes, each written and fsynced, until the drive is full: the one
// that does not fit fails, every one before it is whole.
TEST_P(FullDrive, FilesFsyncedOneByOneUntilFull)
{
    const uint64_t free_at_start = free_bytes(mnt_);
    const S_FILL fill = fill_with_files(mnt_, 1500000, GetParam().flags);
    // Near full, a write-only file is written straight through: it fails at the call.
    expect_full(fill, GetParam().flags == O_WRONLY);
    EXPECT_GE(fill.kept.size() + 2, free_at_start / 1500000) << "the drive did not fill";
    expect_on_volume(fill.kept);
}

// A program that writes on and on (dd from /dev/zero) into a drive that is full must
// hear ENOSPC at a write, also when the kernel caches the file's writes: not go on for
// ever while the pages it hands over are refused. A reader of the same file is not told.
// The file is opened while the drive still has room (on the large volume, more than the
// kernel holds back: even a write-only file is cached).
TEST_P(FullDrive, EndlessWritesStopAtAFullDrive)
{
    const std::string path = mnt_ + "/endless.bin";
    const int fd = ::open(path.c_str(), GetParam().flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const std::string filler = seeded_bytes(free_bytes(mnt_) - 50000, 1);
    ASSERT_EQ(write_whole(mnt_ + "/filler.bin", filler, O_WRONLY), "");
    ::sync();
    const std::string chunk = seeded_bytes(1 << 20, 3);
    // Far more than the kernel ever holds unwritten for a mount.
    constexpr uint64_t k_give_up = uint64_t{2} << 30;
    uint64_t written = 0;
    int error = 0;
    while (written < k_give_up) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0) {
            error = errno;
            break;
        }
        written += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(error, ENOSPC) << written << " bytes taken by a full drive";
    char first[4096];
    EXPECT_EQ(::pread(reader, first, sizeof first, 0), static_cast<ssize_t>(sizeof first)) << std::strerror(errno);
    EXPECT_EQ(std::memcmp(first, chunk.data(), sizeof first), 0);
    ::close(reader);
    ::close(fd);
    expect_on_volume({{"filler.bin", filler}});
}

INSTANTIATE_TEST_SUITE_P(Types, FullDrive,
                         ::testing::Values(S_FULL_CASE{"fat12", 12288, "-F 12 -s 8", O_WRONLY},
                                           S_FULL_CASE{"fat12_cached", 12288, "-F 12 -s 8", O_RDWR},
                                           S_FULL_CASE{"fat16", 5120, "-F 16 -s 1", O_WRONLY},
                                           S_FULL_CASE{"fat16_cached", 5120, "-F 16 -s 1", O_RDWR},
                                           S_FULL_CASE{"fat32", 40960, "-F 32 -s 1", O_WRONLY},
                                           S_FULL_CASE{"fat32_large", 196608, "-F 32 -s 1", O_WRONLY}),
                         [](const auto& info) { return std::string(info.param.name); });

// fsck.fat -n's remarks, less those on files whose cluster chain is exactly 4 GiB long
// (every file above 4 GiB less a cluster): fsck.fat 4.2 counts such a chain as 0 bytes and
// would cut the file to nothing, a fault of its own that says nothing of the volume.
std::string fsck_remarks_beside_4gib_chains(const std::string& image)
{
    S_RUN r = run(vmk_test::outside_tool("fsck.fat") + " -n " + quote(image));
    std::istringstream lines(r.output);
    std::string line, remarks, path;  // path: the file the next remark is about
    while (std::getline(lines, line)) {
        unsigned long long size = 0;
        if (line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos || line.empty() ||
            line == "Leaving filesystem unchanged." || line == "  Truncating file to 0 bytes.")
            continue;
        if (line[0] == '/') {
            remarks += path;
            path = line + "\n";
        } else if (std::sscanf(line.c_str(), "  File size is %llu bytes, cluster chain length is 0 bytes.", &size) == 1 &&
                   size > 0xFFFFFFFFull - 65536) {
            path.clear();
        } else {
            remarks += path + line + "\n";
            path.clear();
        }
    }
    return remarks + path;
}

// Reads length bytes at offset of a file through the engine, after the drive stopped.
std::string read_at(const std::string& image, const std::string& path, uint64_t offset, size_t length,
                    uint64_t* size = nullptr)
{
    auto m = mount_image(image, true);
    if (!m)
        return "";
    S_FAT_ATTR a;
    EXPECT_EQ(m->volume->lookup_path(path, a), 0) << path;
    if (size != nullptr)
        *size = a.size;
    std::string data(length, '\0');
    const ssize_t n = m->volume->read(a.ino, offset, length, data.data());
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

// Files at and near 4 GiB - 1, on a sparse image: an append to a full-size file fails at
// the call and changes nothing; a write-only file written across the limit gets what lies
// below it and then EFBIG at the call; a file the kernel caches, written across the limit
// and closed without fsync, reports it at its close and keeps the part below the limit.
TEST(FourGiBLimit, WritesAcrossItFailAndKeepWhatIsBelow)
{
    constexpr uint32_t limit = 0xFFFFFFFFu;
    C_TEMP_DIR tmp;
    const std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, uint64_t{12700} * 1024, "-F 32 -s 64");
    {
        auto m = mount_image(img);
        ASSERT_TRUE(m);
        for (const char* name : {"/max.bin", "/near.bin", "/cached.bin"})
            make_file(*m->volume, name, "");
    }
    give_sizes(img, {{"MAX     BIN", limit}, {"NEAR    BIN", limit - (1u << 20)},
                     {"CACHED  BIN", limit - (2u << 20)}});
    ASSERT_EQ(fsck_remarks_beside_4gib_chains(img), "");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    C_DRIVE drive;
    std::string out;
    ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;

    S_RUN r = run("bash -c " + quote("printf X >> " + quote(mnt + "/max.bin")));
    EXPECT_NE(r.status, 0) << "an append past 4 GiB - 1 was acknowledged";
    EXPECT_NE(r.output.find(std::strerror(EFBIG)), std::string::npos) << r.output;

    const std::string tail = seeded_bytes(3u << 20, 3);
    int fd = ::open((mnt + "/near.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t near_at = static_cast<off_t>(limit - (1u << 19));
    EXPECT_EQ(::pwrite(fd, tail.data(), 1u << 20, near_at), static_cast<ssize_t>(limit - near_at)) << "cut at the limit";
    errno = 0;
    EXPECT_EQ(::pwrite(fd, tail.data(), 1, limit), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(::close(fd), 0);

    fd = ::open((mnt + "/cached.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t cached_at = static_cast<off_t>(limit - (2u << 20));
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), cached_at), static_cast<ssize_t>(tail.size()));
    EXPECT_NE(::close(fd), 0) << "a cached write past the limit was lost unsaid";

    ASSERT_EQ(drive.stop(), 0);
    EXPECT_EQ(fsck_remarks_beside_4gib_chains(img), "");
    uint64_t size = 0;
    EXPECT_EQ(read_at(img, "/max.bin", limit - 1, 16, &size), std::string(1, '\0'));
    EXPECT_EQ(size, limit);
    EXPECT_TRUE(read_at(img, "/near.bin", near_at, 1u << 20, &size) == tail.substr(0, limit - near_at));
    EXPECT_EQ(size, limit);
    EXPECT_TRUE(read_at(img, "/cached.bin", cached_at, 3u << 20, &size) == tail.substr(0, limit - cached_at))
        << "the part below the limit";
    EXPECT_EQ(size, limit);
}

}  // namespace
