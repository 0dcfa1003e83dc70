// Programs holding the decrypted disk of a drive that no drive folder serves, for the
// driver client's tests of both platforms: a reader, a writer, and a shared writable map
// whose descriptor is closed.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/driver/driver_client.h"

namespace vmk_test {

struct DISK_HOLDER_CASE {
    const char* what;
    int flags;  // of the open
    bool map;   // maps the file shared and writable, then closes the descriptor
    VOLUME_ERROR unforced;  // what a close without force answers while it holds the disk
};

constexpr DISK_HOLDER_CASE k_disk_holders[] = {
    {"reader", O_RDONLY, false, VE_SUCCESS},
    {"writer", O_RDWR, false, VE_FILES_OPEN},
    {"shared writable map", O_RDWR, true, VE_FILES_OPEN},
};

// mount() opens the volume on the letter; disk is where its decrypted disk is, which the
// open names. Each holder is taken on in turn: a close without force leaves the volume to
// a writer as a drive folder's open file would, a forced close goes through, and what the
// writer made durable is on the volume when it opens again.
inline void expect_writers_hold_the_disk(C_DRIVER& driver, char letter, const std::string& disk,
                                         const std::function<void()>& mount) {
    constexpr off_t k_at = 8192;
    for (const DISK_HOLDER_CASE& c : k_disk_holders) {
        SCOPED_TRACE(c.what);
        mount();
        EXPECT_EQ(decrypted_disk_without_folder(letter), disk) << "the open names the decrypted disk";
        const int fd = ::open(disk.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << disk << ": " << std::strerror(errno);
        const std::string mark = std::string("kept by the ") + c.what;
        void* map = MAP_FAILED;
        if (c.map) {
            map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, k_at);
            ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
            ::close(fd);
        }
        EXPECT_EQ(driver.unmount_drive(letter, 0), c.unforced);
        if (c.unforced == VE_SUCCESS) {
            if (!c.map) ::close(fd);
            continue;
        }
        EXPECT_EQ(decrypted_disk_without_folder(letter), disk) << "the refused close changed the drive";
        if (c.map) {
            std::memcpy(map, mark.data(), mark.size());
            EXPECT_EQ(::msync(map, 4096, MS_SYNC), 0) << std::strerror(errno);
        } else {
            EXPECT_EQ(::pwrite(fd, mark.data(), mark.size(), k_at), static_cast<ssize_t>(mark.size()));
            EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
        }
        EXPECT_EQ(driver.unmount_drive(letter, 1), VE_SUCCESS);
        if (c.map)
            ::munmap(map, 4096);
        else
            ::close(fd);

        mount();
        const int again = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(again, 0);
        std::string read(mark.size(), '\0');
        EXPECT_EQ(::pread(again, read.data(), read.size(), k_at), static_cast<ssize_t>(read.size()));
        ::close(again);
        EXPECT_EQ(read, mark) << "what was made durable before the forced close is gone";
        EXPECT_EQ(driver.unmount_drive(letter, 0), VE_SUCCESS);
    }
}

}  // namespace vmk_test
