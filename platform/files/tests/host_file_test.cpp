/*
 * Tries HostFile on a real ten-byte file, which the fixture makes in a temporary folder before
 * each test and removes afterwards: transfers past the end, the error numbers of refused calls,
 * and the handing over of an open file by a move.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/files/host_file.h"

namespace {

class HostFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vmk-hostfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/f.bin";
        std::ofstream(path_, std::ios::binary) << "0123456789";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_, path_;
};

TEST_F(HostFileTest, ReadWriteSyncAndShortRead) {
    HostFile f;
    ASSERT_EQ(f.open_existing(path_, true), 0);
    EXPECT_TRUE(f.writable());
    ASSERT_EQ(f.write_at(8, "ABCD", 4), 0);
    ASSERT_EQ(f.sync_data(), 0);
    uint64_t size = 0;
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_EQ(size, 12u);
    char buf[20] = {};
    size_t done = 0;
    ASSERT_EQ(f.read_at(4, buf, sizeof buf, &done), 0);
    // The write at 8 replaced two bytes and added two, so the file ends at 12; asking for 20 bytes
    // from offset 4 succeeds with 12 - 4 = 8.
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(std::string(buf, done), "4567ABCD");
}

TEST_F(HostFileTest, Failures) {
    HostFile f;
    EXPECT_EQ(f.open_existing(dir_ + "/missing", false), ENOENT);
    EXPECT_FALSE(f.is_open());
    ASSERT_EQ(f.open_existing(path_, false), 0);
    EXPECT_EQ(f.write_at(0, "x", 1), EBADF);

    HostFile moved(std::move(f));
    EXPECT_TRUE(moved.is_open());
    EXPECT_FALSE(f.is_open());
}

}  // namespace
