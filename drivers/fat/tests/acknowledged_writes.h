// What the tests of drive folders do to one as a program would, and remember what it
// acknowledged: files written whole until the drive is full, and a process that keeps
// rewriting a file while its drive is taken away; and files near 4 GiB made on a volume
// without writing them. Header-only, shared by the FAT tests and both daemons' tests.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "drivers/fat/fat_device.h"
#include "drivers/fat/fat_layout.h"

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

// A child process that rewrites the slots of a file in turn, each with the number of the
// write, until a write fails; it notes the last acknowledged write of every slot.
class C_SLOT_WRITER {
public:
    static constexpr size_t slot_bytes = 64 * 1024;
    static constexpr unsigned slots = 64;

    struct S_SHARED {
        std::atomic<uint64_t> writes{0};
        int64_t last[slots];
        int error = 0;  // errno of the write that failed
    };

    ~C_SLOT_WRITER()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (shared_ != nullptr)
            ::munmap(shared_, sizeof(S_SHARED));
    }

    static std::string slot_data(int64_t write)
    {
        std::string s(slot_bytes, '\0');
        for (size_t i = 0; i < slot_bytes; i += 8)
            std::memcpy(&s[i], &write, 8);
        return s;
    }

    // Opens path (created, with O_WRONLY or O_RDWR) and starts writing; false when it
    // cannot.
    bool start(const std::string& path, int flags = O_WRONLY)
    {
        void* m = ::mmap(nullptr, sizeof(S_SHARED), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return false;
        shared_ = new (m) S_SHARED;
        for (int64_t& l : shared_->last)
            l = -1;
        const int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        // Nothing is allocated in the child: the parent may have had threads.
        std::string data(slot_bytes, '\0');
        pid_ = ::fork();
        if (pid_ == 0) {
            for (int64_t k = 0;; ++k) {
                const unsigned s = static_cast<unsigned>(k % slots);
                for (size_t i = 0; i < slot_bytes; i += 8)
                    std::memcpy(&data[i], &k, 8);
                const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(s * slot_bytes));
                if (n != static_cast<ssize_t>(data.size())) {
                    shared_->error = n < 0 ? errno : -1;
                    break;
                }
                shared_->last[s] = k;
                shared_->writes.fetch_add(1);
            }
            ::close(fd);
            _exit(0);
        }
        ::close(fd);
        return pid_ > 0;
    }

    // Waits until count writes were acknowledged; false when the writer stopped first.
    bool wait_for_writes(uint64_t count, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (shared_->writes.load() < count) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Waits for the writer to stop on its own at a failed write; false (and it is killed)
    // when it is still writing after the time.
    bool finish(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return true;
    }

    const S_SHARED& result() const { return *shared_; }

    // One lock of the drive that holds file while this writer rewrites it (opened with
    // flags) and a reader has its first page cached: from lock() on the writer's writes
    // fail with EIO or ENOMEDIUM, the reader gets no cached page, and once unlock() brought
    // the drive back every acknowledged write is in the file.
    static void expect_lock_keeps_writes(const std::string& file, int flags, const std::function<void()>& lock,
                                         const std::function<void()>& unlock)
    {
        C_SLOT_WRITER writer;
        ASSERT_TRUE(writer.start(file, flags));
        ASSERT_TRUE(writer.wait_for_writes(slots + 50));
        const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::string page(4096, '\0');
        EXPECT_EQ(::pread(reader, page.data(), page.size(), 0), 4096);
        lock();
        EXPECT_TRUE(writer.finish()) << "writes to the locked drive kept succeeding";
        const int error = writer.result().error;
        EXPECT_TRUE(error == EIO || error == ENOMEDIUM) << std::strerror(error);
        EXPECT_EQ(::pread(reader, page.data(), page.size(), 0), -1) << "a cached page of the locked drive";
        ::close(reader);
        unlock();
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string back = std::move(bytes).str();
        EXPECT_EQ(writer.wrong_slots(back), std::vector<unsigned>{}) << "acknowledged writes lost";
    }

    // The slots whose content differs from their last acknowledged write, in file.
    std::vector<unsigned> wrong_slots(const std::string& file) const
    {
        std::vector<unsigned> wrong;
        for (unsigned s = 0; s < slots; ++s) {
            const int64_t k = shared_->last[s];
            if (k < 0)
                continue;
            if (file.size() < (s + 1) * slot_bytes || file.compare(s * slot_bytes, slot_bytes, slot_data(k)) != 0)
                wrong.push_back(s);
        }
        return wrong;
    }

private:
    pid_t pid_ = -1;
    S_SHARED* shared_ = nullptr;
};

// Gives files in the root of a FAT32 image (or disk), made empty, chains for the sizes
// given without writing their data: a file near 4 GiB costs no more than its FAT entries.
// dirty: the volume's clean bit is cleared too, as a crash leaves it.
inline void give_sizes(const std::string& image, const std::map<std::string, uint32_t>& sizes, bool dirty = false)
{
    C_FAT_FILE_DEVICE dev;
    ASSERT_EQ(dev.open(image, false), 0);
    std::vector<uint8_t> boot(512);
    ASSERT_EQ(dev.read(0, boot.size(), boot.data()), 0);
    S_FAT_GEOMETRY g;
    std::string why;
    ASSERT_TRUE(fat_parse_boot(boot.data(), boot.size(), dev.size_bytes(), g, why)) << why;
    ASSERT_EQ(g.type, E_FAT_TYPE::FAT32);
    std::vector<uint8_t> fat(static_cast<size_t>(g.fat_sectors) * g.bytes_per_sector);
    ASSERT_EQ(dev.read(g.fat_offset(0), fat.size(), fat.data()), 0);
    std::vector<uint8_t> root(g.cluster_bytes);
    ASSERT_EQ(dev.read(g.cluster_offset(g.root_cluster), root.size(), root.data()), 0);
    uint32_t next = 2;
    while (fat_get32(&fat[next * 4]) != 0)
        ++next;
    uint32_t taken = 0;
    for (const auto& [name, size] : sizes) {
        size_t at = 0;
        while (at < root.size() && std::memcmp(&root[at], name.data(), 11) != 0)
            at += 32;
        ASSERT_LT(at, root.size()) << name;
        const uint32_t count = static_cast<uint32_t>((uint64_t{size} + g.cluster_bytes - 1) / g.cluster_bytes);
        ASSERT_LE(next + count, g.max_cluster() + 1) << "image too small";
        for (uint32_t i = 0; i < count; ++i)
            fat_put32(&fat[(next + i) * 4], i + 1 < count ? next + i + 1 : g.eoc());
        S_FAT_SHORT_ENTRY e = fat_unpack_entry(&root[at], g.type);
        e.first_cluster = next;
        e.size = size;
        fat_pack_entry(e, g.type, &root[at]);
        next += count;
        taken += count;
    }
    if (dirty)
        fat_put32(&fat[4], fat_get32(&fat[4]) & ~0x08000000u);
    for (uint32_t copy = 0; copy < g.num_fats; ++copy)
        ASSERT_EQ(dev.write(g.fat_offset(copy), fat.size(), fat.data()), 0);
    ASSERT_EQ(dev.write(g.cluster_offset(g.root_cluster), root.size(), root.data()), 0);
    std::vector<uint8_t> info(512);
    const uint64_t info_at = uint64_t{g.fsinfo_sector} * g.bytes_per_sector;
    ASSERT_EQ(dev.read(info_at, info.size(), info.data()), 0);
    fat_put32(&info[fat_bpb::fsinfo_free], fat_get32(&info[fat_bpb::fsinfo_free]) - taken);
    fat_put32(&info[fat_bpb::fsinfo_next], next);
    ASSERT_EQ(dev.write(info_at, info.size(), info.data()), 0);
    ASSERT_EQ(dev.flush(), 0);
}

}  // namespace vmk_ack
