// What a drive folder acknowledges is on the volume: a write that does not fit, or that
// crosses 4 GiB - 1, fails at the call (or for a file the kernel caches, at its fsync or
// close), and everything written before stays. Served by vmkfatdrive, checked afterwards
// with fsck.fat -n and mtools.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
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

INSTANTIATE_TEST_SUITE_P(Types, FullDrive,
                         ::testing::Values(S_FULL_CASE{"fat12_cached", 12288, "-F 12 -s 8", O_RDWR},
                                           S_FULL_CASE{"fat16_cached", 5120, "-F 16 -s 1", O_RDWR},
                                           S_FULL_CASE{"fat32_cached", 40960, "-F 32 -s 1", O_RDWR}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
