// What the tests of drive folders do to one as a program would, and remember what it
// acknowledged: files written whole until the drive is full. Header-only, shared by the
// FAT tests and both daemons' tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <sys/statvfs.h>
#include <vector>

namespace vmk_ack {

inline std::string seeded_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

inline uint64_t free_bytes(const std::string& folder)
{
    struct statvfs v {};
    if (::statvfs(folder.c_str(), &v) != 0)
        return 0;
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// Writes a file as a careful program does: open with flags, write everything (a short
// count is followed by the next write), fsync, close. Empty when every step succeeded,
// else the step that failed and its error.
inline std::string write_whole(const std::string& path, const std::string& data, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::string("open: ") + std::strerror(errno);
    std::string failed;
    for (size_t done = 0; done < data.size() && failed.empty();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            failed = std::string("write: ") + std::strerror(n < 0 ? errno : EIO);
        else
            done += static_cast<size_t>(n);
    }
    if (failed.empty() && ::fsync(fd) != 0)
        failed = std::string("fsync: ") + std::strerror(errno);
    if (::close(fd) != 0 && failed.empty())
        failed = std::string("close: ") + std::strerror(errno);
    return failed;
}

// Files of size bytes written whole into folder, one after the other, until one fails.
struct S_FILL {
    std::map<std::string, std::string> kept;  // name -> bytes of every acknowledged file
    std::string failure;                      // how the first failing file failed
};

inline S_FILL fill_with_files(const std::string& folder, size_t size, int flags, unsigned most = 1000)
{
    S_FILL fill;
    for (unsigned i = 0; i < most && fill.failure.empty(); ++i) {
        const std::string name = "fill" + std::to_string(i) + ".bin";
        const std::string data = seeded_bytes(size, i + 1);
        fill.failure = write_whole(folder + "/" + name, data, flags);
        if (fill.failure.empty())
            fill.kept[name] = data;
    }
    return fill;
}

// The file that did not fit failed at a write (or, with fsync, at its fsync) for want of
// space.
inline void expect_full(const S_FILL& fill, bool at_the_write = true)
{
    const bool at_write = fill.failure.rfind("write: ", 0) == 0;
    EXPECT_TRUE(at_write || (!at_the_write && fill.failure.rfind("fsync: ", 0) == 0)) << fill.failure;
    EXPECT_NE(fill.failure.find(std::strerror(ENOSPC)), std::string::npos) << fill.failure;
}

}  // namespace vmk_ack
