// The kernel keeps a FAT drive file's pages between reads and opens, so a file read again
// comes from memory: every change to the file, by any road through the drive, is still
// seen by the next read, and a lock leaves nothing readable from that memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ciphers/encryption_type.h"
#include "drivers/fat/tests/acknowledged_writes.h"
#include "drivers/nt/tests/daemon_fixture.h"

namespace {

using namespace vmk_test;
using namespace vmk_ack;

constexpr size_t FILE_BYTES = 256 * 1024;

// Pages of a file the kernel holds in its cache.
size_t cached_file_pages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    size_t cached = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const size_t bytes = static_cast<size_t>(st.st_size);
        void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            std::vector<unsigned char> pages((bytes + 4095) / 4096);
            if (::mincore(map, bytes, pages.data()) == 0)
                for (unsigned char c : pages) cached += c & 1;
            ::munmap(map, bytes);
        }
    }
    ::close(fd);
    return cached;
}

std::string pread_all(int fd, size_t bytes) {
    std::string s(bytes, '\0');
    const ssize_t n = ::pread(fd, s.data(), bytes, 0);
    s.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return s;
}

class DriveCache : public DaemonTest {};

TEST_F(DriveCache, KeptPagesFollowEveryChangeAndGoAtTheLock) {
    const TestVolume v = make_volume("cache.vmkv", ET_AES256, 16);
    ASSERT_EQ(mount(v, 'C'), 0u);
    format(v, DISK_FS::FAT);
    const std::string drive = daemon_->drive('C');
    const std::string path = drive + "/file.bin";

    // Each change leaves the file holding what the function returns; the reader opened
    // before it sees it as well where the change keeps the file (not a new one in its place).
    struct CHANGE {
        const char* what;
        bool same_file;
        std::function<std::string(const std::string&)> apply;  // from the old content
    };
    const CHANGE changes[] = {
        {"written through another open", true,
         [&](const std::string& old) {
             std::string now = old;
             now.replace(4096, 5000, std::string(5000, 'w'));
             const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             EXPECT_EQ(::pwrite(fd, now.data() + 4096, 5000, 4096), 5000);
             ::close(fd);
             return now;
         }},
        {"written through an unbuffered open", true,
         [&](const std::string& old) {
             std::string now = old;
             uint8_t* block = static_cast<uint8_t*>(std::aligned_alloc(4096, 8192));
             std::memset(block, 'd', 8192);
             now.replace(65536, 8192, std::string(8192, 'd'));
             const int fd = ::open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
             EXPECT_GE(fd, 0) << std::strerror(errno);
             EXPECT_EQ(::pwrite(fd, block, 8192, 65536), 8192);
             ::close(fd);
             std::free(block);
             return now;
         }},
        {"cut short and grown again", true,
         [&](const std::string& old) {
             EXPECT_EQ(::truncate(path.c_str(), 1000), 0);
             EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(old.size())), 0);
             return old.substr(0, 1000) + std::string(old.size() - 1000, '\0');
         }},
        {"renamed over", false,
         [&](const std::string&) {
             const std::string now = seeded_bytes(FILE_BYTES, 31);
             EXPECT_EQ(write_whole(drive + "/new.bin", now, O_WRONLY), "");
             EXPECT_EQ(::rename((drive + "/new.bin").c_str(), path.c_str()), 0);
             return now;
         }},
        {"deleted and made again", false,
         [&](const std::string&) {
             const std::string now = seeded_bytes(FILE_BYTES, 32);
             EXPECT_EQ(::unlink(path.c_str()), 0);
             EXPECT_EQ(write_whole(path, now, O_WRONLY), "");
             return now;
         }},
    };
    std::string content = seeded_bytes(FILE_BYTES, 30);
    ASSERT_EQ(write_whole(path, content, O_WRONLY), "");
    for (const CHANGE& c : changes) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(read_file(path) == content);
        EXPECT_EQ(cached_file_pages(path), FILE_BYTES / 4096) << "read once, the file stays in memory after its close";
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_TRUE(pread_all(reader, FILE_BYTES) == content);
        const std::string old = content;
        content = c.apply(old);
        EXPECT_TRUE(read_file(path) == content) << "a new open after the change";
        EXPECT_TRUE(pread_all(reader, FILE_BYTES) == (c.same_file ? content : old)) << "the reader opened before";
        ::close(reader);
    }

    // A reader holds the file, its pages in memory, when the volume is locked: its next
    // read fails, and after the unlock the drive reads the file again.
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(pread_all(held, FILE_BYTES) == content);
    ASSERT_EQ(call(IOCTL_VDISK_LOCK), 0u);
    char byte = 0;
    EXPECT_EQ(::pread(held, &byte, 1, 0), -1) << "a page of a locked volume's file was read";
    ::close(held);
    ASSERT_EQ(call(IOCTL_VDISK_LOCK, LOCK_KEY), 0u);
    ASSERT_EQ(call(IOCTL_VDISK_LINK_DRIVE), 0u);
    EXPECT_TRUE(read_file(path) == content);
}

}  // namespace
