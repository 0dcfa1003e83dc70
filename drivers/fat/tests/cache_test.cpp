// The block cache against a device in memory: random transfers compared with a model,
// flush as a barrier, dirty runs joined, and a failing device losing nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/fat/fat_cache.h"

namespace {

class C_MEMORY_DEVICE : public C_FAT_DEVICE {
public:
    explicit C_MEMORY_DEVICE(size_t size) : bytes(size, 0) {}
    uint64_t size_bytes() const override { return bytes.size(); }
    int read(uint64_t offset, size_t length, void* buffer) override
    {
        log += "r";
        std::memcpy(buffer, bytes.data() + offset, length);
        return 0;
    }
    int write(uint64_t offset, size_t length, const void* buffer) override
    {
        if (failing)
            return -EIO;
        log += "w";
        writes.push_back({offset, length});
        std::memcpy(bytes.data() + offset, buffer, length);
        return 0;
    }
    int flush() override
    {
        if (failing)
            return -EIO;
        log += "f";
        return 0;
    }

    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, size_t>> writes;
    std::string log;
    bool failing = false;
};

constexpr size_t BLOCK = C_FAT_CACHED_DEVICE::BLOCK;

TEST(FatCache, RandomTransfersMatchAModel)
{
    // Not a whole number of blocks, a cache of four blocks and a small dirty limit, so
    // evictions, the limit and the short last block all come up.
    const size_t size = 2 * 1024 * 1024 + 3 * 512;
    C_MEMORY_DEVICE device(size);
    C_FAT_CACHED_DEVICE cache(device, 4 * BLOCK, 2 * BLOCK);
    std::vector<uint8_t> model(size, 0);
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(300 * 1024);
    for (int i = 0; i < 4000; ++i) {
        size_t sectors = 1 + rng() % (rng() % 8 == 0 ? 500 : 24);
        size_t length = std::min(sectors * 512, size);
        uint64_t offset = (rng() % ((size - length) / 512 + 1)) * 512;
        switch (rng() % 6) {
        case 0:
        case 1:
            for (size_t k = 0; k < length; ++k)
                buf[k] = static_cast<uint8_t>(rng());
            ASSERT_EQ(cache.write(offset, length, buf.data()), 0);
            std::memcpy(model.data() + offset, buf.data(), length);
            break;
        case 2:
        case 3:
            ASSERT_EQ(cache.read(offset, length, buf.data()), 0);
            ASSERT_EQ(std::memcmp(buf.data(), model.data() + offset, length), 0) << "op " << i;
            break;
        case 4:
            ASSERT_EQ(cache.read_data(offset, length, buf.data()), 0);
            ASSERT_EQ(std::memcmp(buf.data(), model.data() + offset, length), 0) << "file data, op " << i;
            break;
        default:
            ASSERT_EQ(cache.flush(), 0);
            ASSERT_TRUE(device.bytes == model) << "after the flush of op " << i;
        }
    }
    ASSERT_EQ(cache.flush(), 0);
    EXPECT_TRUE(device.bytes == model);
}

TEST(FatCache, FlushWritesEverythingBeforeTheBarrierInJoinedRuns)
{
    C_MEMORY_DEVICE device(4 * BLOCK);
    C_FAT_CACHED_DEVICE cache(device);
    std::vector<uint8_t> page(4096, 0x5a);
    // Two blocks' worth of 4 KiB writes out of order, and one apart from them.
    for (int i = 31; i >= 0; --i)
        ASSERT_EQ(cache.write(static_cast<uint64_t>(i) * 4096, page.size(), page.data()), 0);
    ASSERT_EQ(cache.write(3 * BLOCK, 512, page.data()), 0);
    EXPECT_EQ(device.log, "") << "small writes wait for a flush";
    ASSERT_EQ(cache.flush(), 0);
    EXPECT_EQ(device.log, "wwf");
    ASSERT_EQ(device.writes.size(), 2u);
    EXPECT_EQ(device.writes[0], (std::pair<uint64_t, size_t>{0, 2 * BLOCK}));
    EXPECT_EQ(device.writes[1], (std::pair<uint64_t, size_t>{3 * BLOCK, 512}));
    device.log.clear();
    ASSERT_EQ(cache.flush(), 0);
    EXPECT_EQ(device.log, "f") << "nothing is written twice";
}

TEST(FatCache, FailingDeviceKeepsWhatWaitsUntilItWorksAgain)
{
    C_MEMORY_DEVICE device(8 * BLOCK);
    C_FAT_CACHED_DEVICE cache(device);
    std::vector<uint8_t> a(4096, 0xa1), b(2 * BLOCK, 0xb2), back(4096);
    ASSERT_EQ(cache.write(4096, a.size(), a.data()), 0);
    device.failing = true;
    EXPECT_EQ(cache.flush(), -EIO);
    EXPECT_EQ(cache.write(4 * BLOCK, b.size(), b.data()), -EIO) << "a large write goes straight to the device";
    ASSERT_EQ(cache.read(4096, back.size(), back.data()), 0);
    EXPECT_EQ(back, a);
    device.failing = false;
    ASSERT_EQ(cache.flush(), 0);
    EXPECT_EQ(std::memcmp(device.bytes.data() + 4096, a.data(), a.size()), 0);
}

TEST(FatCache, LargeTransfersSeeAndReplaceWhatIsCached)
{
    C_MEMORY_DEVICE device(4 * BLOCK);
    C_FAT_CACHED_DEVICE cache(device);
    std::vector<uint8_t> small(512, 0x11), large(2 * BLOCK, 0x22), back(2 * BLOCK);
    ASSERT_EQ(cache.write(BLOCK + 512, small.size(), small.data()), 0);
    ASSERT_EQ(cache.read(0, back.size(), back.data()), 0);
    EXPECT_EQ(back[BLOCK + 512], 0x11) << "a large read shows a cached write";
    EXPECT_EQ(back[BLOCK], 0x00);
    ASSERT_EQ(cache.write(0, large.size(), large.data()), 0);
    ASSERT_EQ(cache.flush(), 0);
    EXPECT_EQ(device.bytes[BLOCK + 512], 0x22) << "an older cached write never lands over a newer large one";
    ASSERT_EQ(cache.read(BLOCK + 512, 512, back.data()), 0);
    EXPECT_EQ(back[0], 0x22);
}

// A device in memory that many threads use at once. Each read copies in two halves with a
// short pause between, so transfers of other threads land in the middle of it; it counts
// how many reads it serves at once.
class C_SHARED_DEVICE : public C_FAT_DEVICE {
public:
    explicit C_SHARED_DEVICE(size_t size) : bytes_(size, 0) {}
    uint64_t size_bytes() const override { return bytes_.size(); }
    int read(uint64_t offset, size_t length, void* buffer) override
    {
        const int now = ++reading_;
        for (int most = most_reading.load(); now > most && !most_reading.compare_exchange_weak(most, now);) {
        }
        auto* out = static_cast<uint8_t*>(buffer);
        const size_t half = length / 1024 * 512;
        {
            std::lock_guard<std::mutex> g(mu_);
            std::memcpy(out, bytes_.data() + offset, half);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        {
            std::lock_guard<std::mutex> g(mu_);
            std::memcpy(out + half, bytes_.data() + offset + half, length - half);
        }
        --reading_;
        return 0;
    }
    int write(uint64_t offset, size_t length, const void* buffer) override
    {
        std::lock_guard<std::mutex> g(mu_);
        std::memcpy(bytes_.data() + offset, buffer, length);
        return 0;
    }
    int flush() override { return 0; }

    std::atomic<int> most_reading{0};

private:
    std::mutex mu_;
    std::vector<uint8_t> bytes_;
    std::atomic<int> reading_{0};
};

TEST(FatCache, ReadersSideBySideSeeEveryWriteBeforeThem)
{
    // Four threads each own every fourth sector of a device ten times the cache. Each
    // writes its own sectors and reads them back: in small reads, in large ones across the
    // other threads' sectors too, and in file-data reads of any length, with flushes
    // between. Fills, merges and evictions of shared blocks run side by side, and a read
    // must show every write its thread made before it.
    constexpr size_t threads = 4;
    const size_t size = 40 * BLOCK, sectors = size / 512;
    C_SHARED_DEVICE device(size);
    C_FAT_CACHED_DEVICE cache(device, 4 * BLOCK, 2 * BLOCK);
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(100 + t));
            std::vector<uint32_t> model(sectors, 0);  // stamp of each own sector, 0 for zeros
            std::vector<uint8_t> buf(2 * BLOCK);
            const auto check = [&](uint64_t first, size_t count, int op) {
                for (size_t s = first; s < first + count; ++s) {
                    if (s % threads != t)
                        continue;
                    uint32_t head = 0, tail = 0;
                    std::memcpy(&head, buf.data() + (s - first) * 512, 4);
                    std::memcpy(&tail, buf.data() + (s - first) * 512 + 508, 4);
                    if (head != model[s] || tail != model[s]) {
                        ADD_FAILURE() << "thread " << t << " op " << op << ": sector " << s << " holds " << head
                                      << " instead of " << model[s];
                        failed = true;
                        return;
                    }
                }
            };
            for (int op = 0; op < 6000 && !failed; ++op) {
                const uint64_t own = (rng() % (sectors / threads)) * threads + t;
                switch (rng() % 7) {
                case 0:
                case 1:
                case 2: {
                    const uint32_t stamp = static_cast<uint32_t>(op + 1) * threads + static_cast<uint32_t>(t);
                    std::vector<uint32_t> sector(128, stamp);
                    ASSERT_EQ(cache.write(own * 512, 512, sector.data()), 0);
                    model[own] = stamp;
                    break;
                }
                case 3:
                case 4: {
                    const size_t count = std::min<size_t>(1 + rng() % 24, sectors - own);
                    ASSERT_EQ(cache.read(own * 512, count * 512, buf.data()), 0);
                    check(own, count, op);
                    break;
                }
                case 5: {
                    // Large reads, and file data of any length, come straight from the device.
                    const bool data = rng() % 2 == 0;
                    const size_t count = data ? 1 + rng() % (buf.size() / 512) : buf.size() / 512;
                    const uint64_t first = std::min<uint64_t>(own, sectors - count);
                    ASSERT_EQ(data ? cache.read_data(first * 512, count * 512, buf.data())
                                   : cache.read(first * 512, count * 512, buf.data()),
                              0);
                    check(first, count, op);
                    break;
                }
                default:
                    ASSERT_EQ(cache.flush(), 0);
                }
            }
        });
    for (std::thread& th : pool)
        th.join();
    EXPECT_FALSE(failed);
    EXPECT_GT(device.most_reading.load(), 1) << "the device never served two reads at once";
}

}  // namespace
