// A unit's worker and its data path, driven in this process without the disk folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <semaphore>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ciphers/sector_cipher.h"
#include "drivers/common/wake_semaphore.h"
#include "drivers/nt/tests/driver_fixture.h"
#include "drivers/nt/unit_fat_device.h"
#include "drivers/nt/vdisk_driver.h"
#include "platform/tests/memory_search.h"
#include "platform/tests/patience.h"

namespace {

using namespace vmk_test;

struct HostIo {
    bool write;
    uint64_t host_offset;
    size_t length;
    uint32_t first_sector;
};

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        driver_ = std::make_unique<C_VDISK_DRIVER>(
            VDISK_DRIVER_CONFIG{dir_.path + "/disk", dir_.path + "/drives", dir_.path});
        unit_ = driver_->unit(0);
        unit_->worker().host_io_observer = [this](bool w, uint64_t off, size_t len, uint32_t sector) {
            std::unique_lock<std::mutex> g(io_lock_);
            io_.push_back({w, off, len, sector});
            io_cv_.notify_all();
            if (hold_) io_cv_.wait(g, [&] { return !hold_; });
        };
    }
    void TearDown() override {
        release();
        driver_.reset();
    }
    uint32_t mount(const TestVolume& v, bool read_only = false) {
        write_volume(v);
        const std::vector<uint8_t> r = bytes_of(mount_record(v, 'M', read_only));
        const uint32_t status = unit_->control(IOCTL_VDISK_MOUNT, r.data(), r.size(), 0).status;
        std::lock_guard<std::mutex> g(io_lock_);
        io_.clear();
        return status;
    }
    TestVolume volume(uint32_t data_offset = 4096) {
        TestVolume v;
        v.path = dir_.path + "/v" + std::to_string(data_offset) + ".vmkv";
        v.data_offset = data_offset;
        return v;
    }
    // A volume of its own for each encryption type a test loops over.
    TestVolume typed_volume(const std::string& name, uint32_t type) {
        TestVolume v = volume();
        v.path = dir_.path + "/" + name + std::to_string(type) + ".vmkv";
        v.encryption_type = type;
        return v;
    }
    std::vector<HostIo> io() {
        std::lock_guard<std::mutex> g(io_lock_);
        return io_;
    }
    // The worker starts a span's refill after it has handed the read back: wait for it.
    std::vector<HostIo> io_at_least(size_t n) {
        std::unique_lock<std::mutex> g(io_lock_);
        io_cv_.wait_for(g, std::chrono::seconds(10), [&] { return io_.size() >= n; });
        return io_;
    }
    void hold() {
        std::lock_guard<std::mutex> g(io_lock_);
        hold_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(io_lock_);
            hold_ = false;
        }
        io_cv_.notify_all();
    }
    // Unlocks the locked unit with the tests' key; the sector at 512 (written inverted)
    // reads back as it was.
    void expect_unlock_brings_back(const std::vector<uint8_t>& inverted) {
        std::vector<uint8_t> key(TEST_LOCK_KEY, TEST_LOCK_KEY + 8);
        ASSERT_EQ(unit_->control(IOCTL_VDISK_LOCK, key.data(), 8, 0).status, 0u);
        std::vector<uint8_t> back(512);
        ASSERT_EQ(unit_->transfer(false, 512, back.data(), 512), 0u);
        EXPECT_EQ(static_cast<uint8_t>(~back[0]), inverted[0]) << "unlocked, the data is back";
        OPENSSL_cleanse(back.data(), back.size());
    }
    std::string host_bytes(const TestVolume& v, uint64_t offset, size_t length) {
        std::ifstream f(v.path, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(offset));
        std::string s(length, '\0');
        f.read(s.data(), static_cast<std::streamsize>(length));
        return s;
    }

    TempDir dir_{"worker"};
    std::unique_ptr<C_VDISK_DRIVER> driver_;
    C_VDISK_UNIT* unit_ = nullptr;
    std::mutex io_lock_;
    std::condition_variable io_cv_;
    std::vector<HostIo> io_;
    bool hold_ = false;
};

TEST_F(WorkerTest, LargeReadIsServedInTransferBufferChunksWithContinuingSectors) {
    TestVolume v = volume();
    v.encryption_type = ET_AES128;
    ASSERT_EQ(mount(v), 0u);
    EXPECT_EQ(unit_->worker().transfer_size(), 65536u);
    std::vector<uint8_t> plain(128 * 1024);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + i / 512);
    ASSERT_EQ(unit_->transfer(true, 512 * 10, plain.data(), static_cast<uint32_t>(plain.size())), 0u);
    std::vector<uint8_t> back(plain.size());
    io_.clear();
    ASSERT_EQ(unit_->transfer(false, 512 * 10, back.data(), static_cast<uint32_t>(back.size())), 0u);
    EXPECT_EQ(back, plain);
    const std::vector<HostIo> seen = io();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].write);
    EXPECT_EQ(seen[0].host_offset, 4096u + 5120);
    EXPECT_EQ(seen[0].length, 65536u);
    EXPECT_EQ(seen[0].first_sector, 10u);
    EXPECT_EQ(seen[1].host_offset, 4096u + 5120 + 65536);
    EXPECT_EQ(seen[1].first_sector, 10u + 128);

    // On the host every sector is encrypted on its own under its own number: the same
    // sectors decrypted one by one with a context of our own give the plaintext back.
    const std::string host = host_bytes(v, 4096 + 5120, plain.size());
    ASSERT_NE(std::memcmp(host.data(), plain.data(), 512), 0);
    auto ctx = std::make_unique<VOLUME_KEY_CONTEXT>();
    ASSERT_EQ(volume_key_set(ctx.get(), ET_AES128, test_key()), VE_SUCCESS);
    std::vector<uint8_t> sector(512);
    for (uint32_t s = 0; s < plain.size() / 512; s += 37) {
        std::memcpy(sector.data(), host.data() + 512 * s, 512);
        ASSERT_TRUE(sector_crypt(ctx.get(), 0, sector.data(), 10 + s));
        EXPECT_EQ(0, std::memcmp(sector.data(), plain.data() + 512 * s, 512)) << "sector " << 10 + s;
    }
    volume_key_wipe(ctx.get());
}

// Slow ciphers encrypt the chunks of a large write, and decrypt those of a large read, on
// helper threads, finishing in any order: each chunk must still land in its own place
// under its own sector numbers, over more than one round of transfer buffers, and a failed
// chunk must fail the read without leaving the unit stuck.
TEST_F(WorkerTest, ChunksDecryptedOnHelpersLandInPlace) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: no helpers";
    for (const uint32_t type : {ET_TWOFISH256, ET_BLOWFISH448, ET_TDES168, ET_DES}) {
        SCOPED_TRACE(type);
        TestVolume v = volume();
        v.path = dir_.path + "/shared" + std::to_string(type) + ".vmkv";
        v.encryption_type = type;
        ASSERT_EQ(mount(v), 0u);
        ASSERT_TRUE(unit_->worker().shared_crypt());
        // 17 whole chunks and a part: two rounds of sixteen buffers, the last chunk short.
        const uint32_t first = 3;
        std::vector<uint8_t> plain(17 * 65536 + 1536);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + i / 512 + type);
        ASSERT_EQ(unit_->transfer(true, 512 * first, plain.data(), static_cast<uint32_t>(plain.size())), 0u);
        {
            std::lock_guard<std::mutex> g(io_lock_);
            io_.clear();
        }
        std::vector<uint8_t> back(plain.size());
        ASSERT_EQ(unit_->transfer(false, 512 * first, back.data(), static_cast<uint32_t>(back.size())), 0u);
        EXPECT_TRUE(back == plain);
        const std::vector<HostIo> seen = io();
        ASSERT_EQ(seen.size(), 18u);
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].host_offset, 4096 + 512 * first + 65536 * i);
            EXPECT_EQ(seen[i].first_sector, first + 128 * i);
        }
        EXPECT_EQ(seen.back().length, 1536u);

        // The host holds each sector encrypted under its own number (the mount record
        // carries 32 bytes of key material).
        const std::string host = host_bytes(v, 4096 + 512 * first, plain.size());
        uint8_t material[KEY_MATERIAL_BYTES] = {};
        std::memcpy(material, test_key(), 32);
        auto ctx = std::make_unique<VOLUME_KEY_CONTEXT>();
        ASSERT_EQ(volume_key_set(ctx.get(), type, material), VE_SUCCESS);
        std::vector<uint8_t> sector(512);
        for (uint32_t s = 0; s < plain.size() / 512; ++s) {
            std::memcpy(sector.data(), host.data() + 512 * s, 512);
            ASSERT_TRUE(sector_crypt(ctx.get(), 0, sector.data(), first + s));
            EXPECT_EQ(0, std::memcmp(sector.data(), plain.data() + 512 * s, 512)) << "sector " << first + s;
        }
        volume_key_wipe(ctx.get());

        // Cut the host file inside the span: the read fails, the sectors before the cut
        // still read.
        std::filesystem::resize_file(v.path, 4096 + 512 * first + 5 * 65536 + 512);
        EXPECT_NE(unit_->transfer(false, 512 * first, back.data(), static_cast<uint32_t>(back.size())), 0u);
        std::vector<uint8_t> head(5 * 65536);
        ASSERT_EQ(unit_->transfer(false, 512 * first, head.data(), static_cast<uint32_t>(head.size())), 0u);
        EXPECT_EQ(0, std::memcmp(head.data(), plain.data(), head.size()));
        ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, 0).status, 0u);
        EXPECT_FALSE(unit_->worker().shared_crypt());
    }
}

// A sequential reader gets its next two spans read ahead; a read of the oldest takes it
// without a host read of its own and sends the host on to the span after, and a write
// into a span between the two drops them, so the read returns what was written.
TEST_F(WorkerTest, ReadAheadServesTheNextSpansAndNeverStaleData) {
    for (const uint32_t type : {ET_AES128, ET_TWOFISH256}) {
        SCOPED_TRACE(type);
        TestVolume v = volume();
        v.path = dir_.path + "/ahead" + std::to_string(type) + ".vmkv";
        v.encryption_type = type;
        // Read-ahead serves unbuffered reads only: a host where they are unbuffered.
        unit_->worker().set_buffered_reads(false);
        ASSERT_EQ(mount(v), 0u);
        if (!unit_->worker().direct_io()) GTEST_SKIP() << "no unbuffered host I/O here";
        constexpr uint32_t SPAN = 128 * 1024;
        std::vector<uint8_t> plain(8 * SPAN);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 29 + i / 512 + type);
        ASSERT_EQ(unit_->transfer(true, 0, plain.data(), static_cast<uint32_t>(plain.size())), 0u);
        {
            std::lock_guard<std::mutex> g(io_lock_);
            io_.clear();
        }
        std::vector<uint8_t> back(SPAN);
        const auto read_span = [&](uint32_t k) {
            std::fill(back.begin(), back.end(), 0);
            EXPECT_EQ(unit_->transfer(false, uint64_t{k} * SPAN, back.data(), SPAN), 0u);
            return std::equal(back.begin(), back.end(), plain.begin() + k * SPAN);
        };
        const auto host_reads_of = [&](uint32_t k) {
            const std::vector<HostIo> seen = io();
            return std::count_if(seen.begin(), seen.end(),
                                 [&](const HostIo& h) { return h.host_offset == 4096u + uint64_t{k} * SPAN; });
        };
        EXPECT_TRUE(read_span(0));
        EXPECT_TRUE(read_span(1));
        // A span is read two transfer buffers at a time, a span read ahead as one host read.
        std::vector<HostIo> seen = io();
        ASSERT_EQ(seen.size(), 6u) << "two spans read, the next two read ahead";
        EXPECT_EQ(seen[4].host_offset, 4096u + 2 * SPAN);
        EXPECT_EQ(seen[4].length, SPAN);
        EXPECT_EQ(seen[4].first_sector, 2 * SPAN / 512);
        EXPECT_EQ(seen[5].host_offset, 4096u + 3 * SPAN);

        EXPECT_TRUE(read_span(2));
        EXPECT_TRUE(read_span(3));
        seen = io_at_least(8);
        ASSERT_EQ(seen.size(), 8u) << "spans 2 and 3 came from the read-ahead, 4 and 5 are read ahead";
        EXPECT_EQ(seen[6].host_offset, 4096u + 4 * SPAN);
        EXPECT_EQ(seen[7].host_offset, 4096u + 5 * SPAN);

        std::fill(plain.begin() + 4 * SPAN + 512, plain.begin() + 4 * SPAN + 1536, 0xE7);
        // The write covers a read-ahead span exactly, the one shape a read could mistake.
        ASSERT_EQ(unit_->transfer(true, 4 * SPAN, plain.data() + 4 * SPAN, SPAN), 0u);
        EXPECT_TRUE(read_span(4)) << "the write into the read-ahead span is seen";
        // Spans in a row from the read-ahead: the buffers trade places each time.
        EXPECT_TRUE(read_span(5));
        EXPECT_TRUE(read_span(6));
        EXPECT_TRUE(read_span(7));
        EXPECT_EQ(host_reads_of(6), 1) << "the seventh span was read from the host once, ahead";
        EXPECT_EQ(host_reads_of(7), 1) << "the eighth span was read from the host once, ahead";
        ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, 0).status, 0u);
    }
}

// A flush racing a dismount may reach the worker after its end: it must be refused, not
// wait for a thread that is gone. The same before the worker ever started.
TEST(UnitWorker, EndedWorkerRefusesInsteadOfWaiting) {
    C_VDISK_WORKER worker;
    VDISK_REQUEST request;
    request.offset = 0;
    request.length = 512;
    EXPECT_EQ(worker.send_command(VDISK_CMD_NOOP, nullptr, 0), STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(worker.queue(&request));
    ASSERT_TRUE(worker.start());
    EXPECT_EQ(worker.send_command(VDISK_CMD_NOOP, nullptr, 0), STATUS_SUCCESS);
    worker.stop();
    EXPECT_EQ(worker.send_command(VDISK_CMD_NOOP, nullptr, 0), STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(worker.queue(&request));
    // Started again (the next mount), it serves again.
    ASSERT_TRUE(worker.start());
    EXPECT_EQ(worker.send_command(VDISK_CMD_NOOP, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(worker.queue(&request));
    request.wait();
    EXPECT_EQ(request.status, STATUS_NO_MEDIA_IN_DEVICE) << "no host file: refused, but answered";
    worker.stop();
}

TEST_F(WorkerTest, SmallerTransferBufferUnderMemoryPressure) {
    unit_->worker().set_transfer_limit(12288);
    ASSERT_EQ(mount(volume()), 0u);
    EXPECT_EQ(unit_->worker().transfer_size(), 12288u);
    std::vector<uint8_t> buf(32768, 0x5A);
    ASSERT_EQ(unit_->transfer(true, 0, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
    const std::vector<HostIo> seen = io();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].length, 32768u - 2 * 12288);
    EXPECT_EQ(seen[2].first_sector, 48u);
}

TEST_F(WorkerTest, WritesNeverReachBelowTheHeaderFloor) {
    // A data offset below the smallest header (1024 bytes) is no volume's.
    TestVolume low = volume(512);
    ASSERT_EQ(mount(low), 0u);
    const std::string header_before = host_bytes(low, 0, 1024);
    std::vector<uint8_t> data(512, 0xAB);
    EXPECT_EQ(unit_->transfer(true, 0, data.data(), 512), STATUS_DISK_OPERATION_FAILED);
    // Sector 1 lies at host offset 1024: the first sector a data offset of 512 may write.
    EXPECT_EQ(unit_->transfer(true, 512, data.data(), 512), 0u);
    EXPECT_EQ(host_bytes(low, 0, 1024), header_before);
    EXPECT_EQ(host_bytes(low, 1024, 512), std::string(512, '\xAB'));
    ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, 0).status, 0u);

    // Behind the smallest header and behind a new volume's, every sector is written.
    for (const uint32_t offset : {1024u, 4096u}) {
        TestVolume normal = volume(offset);
        ASSERT_EQ(mount(normal), 0u);
        EXPECT_EQ(unit_->transfer(true, 0, data.data(), 512), 0u);
        EXPECT_EQ(host_bytes(normal, offset, 512), std::string(512, '\xAB'));
        ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, 0).status, 0u);
    }
}

TEST_F(WorkerTest, AdmissionRefusesPartialSectorsAndTheEnd) {
    TestVolume v = volume();
    ASSERT_EQ(mount(v), 0u);
    std::vector<uint8_t> buf(4096);
    const uint64_t end = v.image_bytes();
    struct Case {
        const char* what;
        bool write;
        uint64_t offset;
        uint32_t length;
        uint32_t status;
    };
    const Case cases[] = {
        {"513 bytes", false, 0, 513, STATUS_INVALID_PARAMETER},
        {"offset inside a sector", false, 100, 512, STATUS_INVALID_PARAMETER},
        {"write at an offset inside a sector", true, 4196, 512, STATUS_INVALID_PARAMETER},
        {"one sector past the end", false, end - 512, 1024, STATUS_INVALID_PARAMETER},
        {"offset past the end", false, end + 512, 512, STATUS_INVALID_PARAMETER},
        {"offset that wraps", false, ~uint64_t{0} - 511, 1024, STATUS_INVALID_PARAMETER},
        {"last sector", false, end - 512, 512, STATUS_SUCCESS},
        {"nothing", false, 0, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unit_->transfer(c.write, c.offset, buf.data(), c.length), c.status);
    }
    EXPECT_EQ(io().size(), 1u) << "only the last sector reached the host";
}

TEST_F(WorkerTest, ReadOnlyVolumeRefusesWrites) {
    ASSERT_EQ(mount(volume(), true), 0u);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(unit_->transfer(true, 8192, buf.data(), 512), STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(unit_->transfer(false, 8192, buf.data(), 512), 0u);
}

TEST_F(WorkerTest, BarrierReturnsOnlyAfterEveryQueuedRead) {
    ASSERT_EQ(mount(volume()), 0u);
    hold();
    std::vector<std::unique_ptr<VDISK_REQUEST>> requests;
    std::vector<std::vector<uint8_t>> buffers(10, std::vector<uint8_t>(512));
    for (int i = 0; i < 10; ++i) {
        auto r = std::make_unique<VDISK_REQUEST>();
        r->offset = 512u * static_cast<unsigned>(i);
        r->length = 512;
        r->buffer = buffers[static_cast<size_t>(i)].data();
        unit_->worker().queue(r.get());
        requests.push_back(std::move(r));
    }
    std::future<uint32_t> flush = std::async(std::launch::async, [&] { return unit_->flush(); });
    EXPECT_EQ(flush.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release();
    ASSERT_EQ(flush.get(), 0u);
    for (auto& r : requests) {
        EXPECT_TRUE(r->done.try_acquire()) << "served before the barrier";
        EXPECT_EQ(r->status, 0u);
    }
    EXPECT_EQ(io().size(), 10u);
}

TEST_F(WorkerTest, ReadQueuedBeforeALockNeverRunsOnLockedKeys) {
    ASSERT_EQ(mount(volume()), 0u);
    hold();
    std::vector<uint8_t> a(512), b(512);
    // The first read is being served (held inside its host read); the second waits in
    // the queue when the lock comes.
    std::future<uint32_t> first = std::async(std::launch::async, [&] { return unit_->transfer(false, 0, a.data(), 512); });
    ASSERT_TRUE(wait_for([&] { return io().size() == 1; }));
    std::future<uint32_t> second = std::async(std::launch::async, [&] { return unit_->transfer(false, 512, b.data(), 512); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::future<uint32_t> lock = std::async(std::launch::async, [&] {
        return unit_->control(IOCTL_VDISK_LOCK, nullptr, 0, 0).status;
    });
    ASSERT_TRUE(wait_for([&] { return unit_->locked(); }));
    EXPECT_EQ(lock.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "lock waits for the queue";
    release();
    EXPECT_EQ(first.get(), 0u);
    EXPECT_EQ(second.get(), STATUS_NO_MEDIA_IN_DEVICE);
    EXPECT_EQ(lock.get(), 0u);
    EXPECT_EQ(io().size(), 1u) << "the refused read never reached the host";
    EXPECT_EQ(unit_->transfer(false, 0, a.data(), 512), STATUS_NO_MEDIA_IN_DEVICE);
    std::vector<uint8_t> key(TEST_LOCK_KEY, TEST_LOCK_KEY + 8);
    ASSERT_EQ(unit_->control(IOCTL_VDISK_LOCK, key.data(), 8, 0).status, 0u);
    EXPECT_EQ(unit_->transfer(false, 0, a.data(), 512), 0u);
}

// A lock encrypts the keys in place; the sectors the worker last carried must not stay
// behind in its buffers either (read-ahead spans and helper-decrypted ones included).
TEST_F(WorkerTest, LockLeavesNoPlaintextInTheWorkersBuffers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory is too large to search";
#endif
    for (const uint32_t type : {ET_AES128, ET_TWOFISH256}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(mount(typed_volume("wiped", type)), 0u);
        const std::vector<uint8_t> inverted = vmk_test::inverted_marker(0xA5, 37, type);
        constexpr uint32_t SPAN = 256 * 1024;
        std::vector<uint8_t> data(4 * SPAN);
        for (size_t at = 0; at < data.size(); at += 512)
            for (size_t k = 0; k < inverted.size(); ++k) data[at + k] = static_cast<uint8_t>(~inverted[k]);
        ASSERT_EQ(unit_->transfer(true, 0, data.data(), static_cast<uint32_t>(data.size())), 0u);
        // Sequential reads: spans are read ahead (and decrypted ahead by helpers), then
        // small ones: the transfer buffer holds plaintext too.
        for (uint32_t k = 0; k < 3; ++k)
            ASSERT_EQ(unit_->transfer(false, uint64_t{k} * SPAN, data.data(), SPAN), 0u);
        ASSERT_EQ(unit_->transfer(false, 3 * SPAN, data.data(), 4096), 0u);
        OPENSSL_cleanse(data.data(), data.size());
        ASSERT_GT(vmk_test::plaintext_copies(inverted), 0u) << "the search must see what the worker holds";

        ASSERT_EQ(unit_->control(IOCTL_VDISK_LOCK, nullptr, 0, 0).status, 0u);
        EXPECT_EQ(vmk_test::plaintext_copies(inverted), 0u);
        expect_unlock_brings_back(inverted);
        ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, 0).status, 0u);
    }
}

// A read answered from the worker's own buffers, as the disk folder's large reads are.
struct ANSWERED_READ {
    VDISK_REQUEST request;
    std::binary_semaphore done{0};
    uint8_t first = 0;  // the first byte handed back, inverted
    bool data = false;
};

void answered(VDISK_REQUEST* request, const uint8_t* data) {
    auto* read = static_cast<ANSWERED_READ*>(request->context);
    read->data = data != nullptr;
    if (data) read->first = static_cast<uint8_t>(~data[0]);
    read->done.release();
}

// A dismount ends the worker and its helpers and frees the unit's buffers: no sector the
// volume carried may be left anywhere in the process, neither in a freed buffer nor on a
// stack the thread library keeps for its next thread. Every path a sector takes runs
// first: large and single-sector writes, sequential reads served ahead (and decrypted
// ahead by helpers), small reads, and reads answered from the worker's own buffers.
TEST_F(WorkerTest, DismountLeavesNoPlaintextInTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed blocks in quarantine and its shadow is too large to search";
#endif
    for (const uint32_t type : {ET_AES128, ET_TWOFISH256}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(mount(typed_volume("dismounted", type)), 0u);
        const std::vector<uint8_t> marker = vmk_test::inverted_marker(0x5C, 41, type);
        constexpr uint32_t SPAN = 256 * 1024;
        std::vector<uint8_t> data(4 * SPAN);
        // Twice in every sector: a freed small block loses its first bytes to the allocator.
        for (size_t at = 0; at < data.size(); at += 256) vmk_test::uninvert(marker, data.data() + at);
        ASSERT_EQ(unit_->transfer(true, 0, data.data(), static_cast<uint32_t>(data.size())), 0u);
        for (const uint64_t sector : {3u, 700u, 2047u})
            ASSERT_EQ(unit_->transfer(true, sector * 512, data.data(), 512), 0u);
        for (uint32_t k = 0; k < 3; ++k)
            ASSERT_EQ(unit_->transfer(false, uint64_t{k} * SPAN, data.data(), SPAN), 0u);
        ASSERT_EQ(unit_->transfer(false, 3 * SPAN, data.data(), 4096), 0u);
        OPENSSL_cleanse(data.data(), data.size());
        for (const uint32_t length : {512u, 2 * 65536u}) {
            ANSWERED_READ read;
            read.request.offset = 7 * 512;
            read.request.length = length;
            read.request.complete = answered;
            read.request.context = &read;
            ASSERT_EQ(unit_->submit(&read.request), STATUS_PENDING);
            read.done.acquire();
            ASSERT_TRUE(read.data);
            EXPECT_EQ(read.first, marker[0]);
        }
        ASSERT_GT(vmk_test::plaintext_copies(marker), 0u) << "the search must see what the worker holds";

        ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, 0).status, 0u);
        const std::vector<uintptr_t> left = vmk_test::plaintext_places(marker);
        EXPECT_TRUE(left.empty()) << vmk_test::describe_places(left);
    }
}

TEST_F(WorkerTest, IdleMinutesCountFromTheLastRequestOrMount) {
    std::atomic<int64_t> now{1000};
    driver_->clock = [&] { return now.load(); };
    const auto idle = [&] {
        const VDISK_ANSWER a = unit_->control(IOCTL_VDISK_IDLE_MINUTES, nullptr, 0, 4);
        EXPECT_EQ(a.status, 0u);
        return a.output.size() == 4 ? vmk::load_le32(a.output.data()) : 0xFFFFFFFFu;
    };
    now = 5000;
    EXPECT_EQ(idle(), 0u) << "no volume: 0 whatever the time";
    ASSERT_EQ(mount(volume()), 0u);
    now += 179;
    EXPECT_EQ(idle(), 2u);
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(unit_->transfer(false, 0, buf.data(), 512), 0u);
    EXPECT_EQ(idle(), 0u);
    now += 60;
    EXPECT_EQ(idle(), 1u);
    EXPECT_EQ(unit_->transfer(false, 100, buf.data(), 512), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(idle(), 1u) << "a refused request is no activity";
    ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{0, 0, 0, 0}.data(), 4, 0).status, 0u);
    EXPECT_EQ(idle(), 0u);
}

TEST_F(WorkerTest, FailedMountLeavesTheUnitFreeForTheNext) {
    TestVolume v = volume();
    write_volume(v);
    S_MOUNT_NT r = mount_record(v, 'M');
    r.encryption_type = 4;
    const std::vector<uint8_t> bad = bytes_of(r);
    EXPECT_EQ(unit_->control(IOCTL_VDISK_MOUNT, bad.data(), bad.size(), 0).status, VDISK_ERROR_STATUS(119));
    EXPECT_FALSE(unit_->worker().running());
    EXPECT_FALSE(unit_->in_use());
    ASSERT_EQ(mount(v), 0u);
    // The mounted volume keeps a write lock on its file, as an open with no sharing would.
    const int fd = ::open(v.path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    EXPECT_NE(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    ::close(fd);
}

// The requests' semaphore: no release may be lost between a waiter's check and its sleep.
// A lost wake-up shows as a hang, so every run is bounded.
TEST(WakeSemaphore, NoReleaseIsLostBetweenThreads) {
    // Ping-pong: each side sleeps on its own semaphore as often as possible.
    C_WAKE_SEMAPHORE ping{0}, pong{0};
    constexpr int rounds = 20000;
    auto player = std::async(std::launch::async, [&] {
        for (int i = 0; i < rounds; ++i) {
            ping.acquire();
            pong.release();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ping.release();
        pong.acquire();
    }
    ASSERT_EQ(player.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // Several takers and givers on one semaphore: every release is taken exactly once.
    C_WAKE_SEMAPHORE shared{0};
    constexpr int per_thread = 5000, threads = 4;
    std::atomic<int> taken{0};
    std::vector<std::future<void>> all;
    for (int t = 0; t < threads; ++t) {
        all.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < per_thread; ++i) {
                shared.acquire();
                taken.fetch_add(1);
            }
        }));
        all.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < per_thread; ++i) {
                shared.release();
                if ((i + t) % 64 == 0) std::this_thread::yield();
            }
        }));
    }
    for (auto& f : all) ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(taken.load(), per_thread * threads);
    EXPECT_FALSE(shared.try_acquire());
}

// A request's semaphore lives with its caller, who goes (and frees it) as soon as it has
// taken the release, perhaps before the releasing call has returned: that call may touch
// nothing of the semaphore once its count is up. The sanitizer tree sees any read after
// the free.
TEST(WakeSemaphore, ReleaseTouchesNothingOnceTheWaiterCanGo) {
    constexpr int rounds = 50000;
    std::atomic<C_WAKE_SEMAPHORE*> handed{nullptr};
    auto giver = std::async(std::launch::async, [&] {
        for (int i = 0; i < rounds; ++i) {
            C_WAKE_SEMAPHORE* s = nullptr;
            while (!(s = handed.exchange(nullptr))) {
            }
            s->release();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        auto* s = new C_WAKE_SEMAPHORE(0);
        handed.store(s);
        // Half the rounds poll, as a caller does before it sleeps; the others sleep at once.
        if (i % 2 == 0)
            while (!s->try_acquire()) {
            }
        else
            s->acquire();
        delete s;
    }
    ASSERT_EQ(giver.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Reads waiting behind one another share the host: those queued together are all with the
// host before the first of them is answered. A write still falls between the requests
// queued before and after it, so a read sees exactly the writes that came before it.
TEST_F(WorkerTest, QueuedReadsShareTheHostAndWritesKeepTheirPlace) {
    // Reads share the host only where they are unbuffered.
    unit_->worker().set_buffered_reads(false);
    ASSERT_EQ(mount(volume()), 0u);
    if (unit_->worker().transfer_slots() < 2) GTEST_SKIP() << "no kernel I/O context here";
    if (!unit_->worker().direct_io()) GTEST_SKIP() << "no unbuffered host I/O here";
    const uint64_t spot = 100 * 512;
    std::vector<uint8_t> before(4096, 0x11), after(4096, 0x22);
    ASSERT_EQ(unit_->transfer(true, spot, before.data(), 4096), 0u);

    // One log of host transfers ("io <sector>", "write <sector>") and answers ("done <i>").
    std::vector<std::string> log;
    struct READ {
        std::mutex* lock;
        std::vector<std::string>* log;
        int index;
        std::binary_semaphore done{0};
    };
    unit_->worker().host_io_observer = [&](bool w, uint64_t, size_t, uint32_t sector) {
        std::unique_lock<std::mutex> g(io_lock_);
        log.push_back((w ? "write " : "io ") + std::to_string(sector));
        io_cv_.notify_all();
        if (hold_) io_cv_.wait(g, [&] { return !hold_; });
    };
    constexpr int reads = 10;
    std::vector<std::unique_ptr<READ>> contexts;
    std::vector<std::unique_ptr<VDISK_REQUEST>> requests;
    std::vector<std::vector<uint8_t>> buffers(reads, std::vector<uint8_t>(4096));
    const auto queue_read = [&](int i, uint64_t offset) {
        auto c = std::make_unique<READ>();
        c->lock = &io_lock_;
        c->log = &log;
        c->index = i;
        auto r = std::make_unique<VDISK_REQUEST>();
        r->offset = offset;
        r->length = 4096;
        r->buffer = buffers[static_cast<size_t>(i)].data();
        r->context = c.get();
        r->complete = [](VDISK_REQUEST* request, const uint8_t*) {
            auto* read = static_cast<READ*>(request->context);
            {
                std::lock_guard<std::mutex> g(*read->lock);
                read->log->push_back("done " + std::to_string(read->index));
            }
            read->done.release();
        };
        EXPECT_TRUE(unit_->worker().queue(r.get()));
        contexts.push_back(std::move(c));
        requests.push_back(std::move(r));
    };
    const auto far = [](int i) { return 4096u * static_cast<unsigned>(100 + i); };

    // The worker holds on the first read while the rest queue up behind it.
    hold();
    queue_read(0, 0);
    {
        std::unique_lock<std::mutex> g(io_lock_);
        ASSERT_TRUE(io_cv_.wait_for(g, std::chrono::seconds(10), [&] { return !log.empty(); }));
    }
    queue_read(1, spot);
    VDISK_REQUEST write;
    write.write = true;
    write.offset = spot;
    write.length = 4096;
    write.buffer = after.data();
    ASSERT_TRUE(unit_->worker().queue(&write));
    for (int i = 2; i < reads; ++i) queue_read(i, i == 2 ? spot : far(i));
    release();
    for (auto& c : contexts) ASSERT_TRUE(c->done.try_acquire_for(std::chrono::seconds(10)));
    write.wait();
    unit_->worker().host_io_observer = nullptr;
    ASSERT_EQ(write.status, 0u);
    for (auto& r : requests) EXPECT_EQ(r->status, 0u);
    EXPECT_EQ(buffers[1], before) << "a read queued before the write saw it";
    EXPECT_EQ(buffers[2], after) << "a read queued after the write missed it";
    for (int i = 3; i < reads; ++i) {
        std::vector<uint8_t> direct(4096);
        ASSERT_EQ(unit_->transfer(false, far(i), direct.data(), 4096), 0u);
        EXPECT_EQ(buffers[static_cast<size_t>(i)], direct) << "read " << i;
    }

    // First read, the read before the write, the write; then the eight reads after it
    // were all with the host before the first of them was answered.
    std::lock_guard<std::mutex> g(io_lock_);
    const std::string at = std::to_string(spot / 512);
    const std::vector<std::string> head = {"io 0", "done 0", "io " + at, "done 1", "write " + at};
    ASSERT_GE(log.size(), head.size() + 16);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5), head);
    size_t sent = 0;
    for (size_t k = 5; k < log.size() && log[k].rfind("done", 0) != 0; ++k) ++sent;
    EXPECT_EQ(sent, 8u) << "reads queued together went to the host one at a time";
}

// Writes queued back to back go to the host together, but never two that share a sector,
// which could land in either order. Overlapping and separate writes of 1-16 sectors in one
// 64 KiB area queue up behind a held read, with reads of the whole area among them: each
// read sees exactly the writes queued before it, and the area ends as the writes applied
// one at a time in queue order.
TEST_F(WorkerTest, QueuedWritesShareTheHostButNeverTwoOfOneSector) {
    ASSERT_EQ(mount(volume()), 0u);
    if (unit_->worker().transfer_slots() < 2) GTEST_SKIP() << "no kernel I/O context here";
    constexpr uint32_t AREA = 64 * 1024;
    constexpr uint64_t BASE = 1 << 20;
    std::vector<uint8_t> model(AREA, 0x5a);
    ASSERT_EQ(unit_->transfer(true, BASE, model.data(), AREA), 0u);

    // Host writes (first sector, sectors) as the worker starts them, and {0, 0} for
    // every answer: writes with no answer between them were with the host together.
    std::vector<std::pair<uint32_t, uint32_t>> log;
    bool seen = false;
    unit_->worker().host_io_observer = [&](bool w, uint64_t, size_t length, uint32_t sector) {
        std::unique_lock<std::mutex> g(io_lock_);
        if (w) log.emplace_back(sector, static_cast<uint32_t>(length / 512));
        seen = true;
        io_cv_.notify_all();
        if (hold_) io_cv_.wait(g, [&] { return !hold_; });
    };
    struct CALL {
        VDISK_REQUEST request;
        std::vector<uint8_t> data, expected;
        std::vector<std::pair<uint32_t, uint32_t>>* log;
        std::mutex* lock;
        std::counting_semaphore<1024>* answered;
    };
    std::counting_semaphore<1024> answered{0};
    std::vector<std::unique_ptr<CALL>> calls;
    const auto queue = [&](bool write, uint64_t offset, uint32_t length) {
        auto c = std::make_unique<CALL>();
        c->request.write = write;
        c->request.offset = offset;
        c->request.length = length;
        c->data.resize(length);
        c->request.buffer = c->data.data();
        c->request.context = c.get();
        c->log = &log;
        c->lock = &io_lock_;
        c->answered = &answered;
        c->request.complete = [](VDISK_REQUEST* request, const uint8_t*) {
            auto* call = static_cast<CALL*>(request->context);
            {
                std::lock_guard<std::mutex> g(*call->lock);
                call->log->emplace_back(0, 0);
            }
            call->answered->release();
        };
        calls.push_back(std::move(c));
        return calls.back().get();
    };

    hold();
    ASSERT_TRUE(unit_->worker().queue(&queue(false, 0, 4096)->request));
    {
        std::unique_lock<std::mutex> g(io_lock_);
        ASSERT_TRUE(io_cv_.wait_for(g, std::chrono::seconds(10), [&] { return seen; }));
    }
    std::mt19937 rng(54);
    for (int i = 0; i < 60; ++i) {
        if (i % 15 == 14) {
            CALL* read = queue(false, BASE, AREA);
            read->expected = model;
            ASSERT_TRUE(unit_->worker().queue(&read->request));
            continue;
        }
        const uint32_t sectors = 1 + rng() % 16;
        const uint32_t at = rng() % (AREA / 512 - sectors + 1) * 512;
        CALL* write = queue(true, BASE + at, sectors * 512);
        for (uint8_t& b : write->data) b = static_cast<uint8_t>(rng());
        std::copy(write->data.begin(), write->data.end(), model.begin() + at);
        ASSERT_TRUE(unit_->worker().queue(&write->request));
    }
    release();
    for (size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(answered.try_acquire_for(std::chrono::seconds(30)));
    unit_->worker().host_io_observer = nullptr;
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i]->request.status, 0u) << "request " << i;
        if (!calls[i]->expected.empty()) {
            EXPECT_TRUE(calls[i]->data == calls[i]->expected) << "read " << i;
        }
    }
    std::vector<uint8_t> back(AREA);
    ASSERT_EQ(unit_->transfer(false, BASE, back.data(), AREA), 0u);
    EXPECT_TRUE(back == model) << "the area is not the writes applied in queue order";

    std::lock_guard<std::mutex> g(io_lock_);
    size_t largest = 0;
    for (size_t from = 0; from < log.size();) {
        size_t to = from;
        while (to < log.size() && log[to].second != 0) ++to;
        for (size_t a = from; a < to; ++a)
            for (size_t b = a + 1; b < to; ++b)
                EXPECT_FALSE(log[a].first < log[b].first + log[b].second && log[b].first < log[a].first + log[a].second)
                    << "sectors " << log[a].first << "+" << log[a].second << " and " << log[b].first << "+"
                    << log[b].second << " were with the host at once";
        largest = std::max(largest, to - from);
        from = to + 1;
    }
    EXPECT_GT(largest, 1u) << "queued writes went to the host one at a time";
}

// Runs written through the FAT server's device from several threads side by side, each
// call's runs queued together and answered by whichever is last: every call returns (no
// answer is lost between the worker and the caller), each thread reads back what it
// wrote, and a flush beside them never fails.
TEST_F(WorkerTest, WrittenRunsFromThreadsSideBySideAllComeBack) {
    ASSERT_EQ(mount(volume()), 0u);
    unit_->worker().host_io_observer = nullptr;
    C_UNIT_FAT_DEVICE device(*unit_);
    constexpr uint32_t THREADS = 4, AREA = 256 * 1024;
    std::atomic<int> faults{0};
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        while (!stop.load())
            if (device.flush() != 0) ++faults;
    });
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < THREADS; ++t)
        writers.emplace_back([&, t] {
            const uint64_t base = (1u << 20) + uint64_t{t} * AREA;
            std::vector<uint8_t> mine(AREA, 0), back(AREA);
            std::mt19937 rng(t);
            for (int round = 0; round < 150; ++round) {
                // Up to 40 runs that share no sector: every run starts past the last one.
                std::vector<S_FAT_RUN> runs;
                std::vector<std::vector<uint8_t>> data;
                for (uint32_t at = (rng() % 8) * 512; runs.size() < 40;) {
                    const uint32_t sectors = 1 + rng() % (rng() % 4 == 0 ? 200 : 12);
                    if (at + sectors * 512 > AREA) break;
                    data.emplace_back(sectors * 512, static_cast<uint8_t>(rng()));
                    std::copy(data.back().begin(), data.back().end(), mine.begin() + at);
                    runs.push_back(S_FAT_RUN{base + at, data.back().size(), data.back().data(), 1});
                    at += sectors * 512 + (rng() % 4) * 512;
                }
                if (device.write_runs(runs.data(), runs.size()) != 0) ++faults;
                for (const S_FAT_RUN& r : runs)
                    if (r.result != 0) ++faults;
                if (device.read(base, AREA, back.data()) != 0 || back != mine) ++faults;
            }
        });
    for (std::thread& w : writers) w.join();
    stop = true;
    flusher.join();
    EXPECT_EQ(faults.load(), 0);
}

// A span stamped with its write: every sector carries the span's number and the write's
// version, so a read that meets half a write shows two versions.
void stamp(uint8_t* span, size_t bytes, uint32_t index, uint64_t version) {
    for (size_t at = 0; at < bytes; at += 512) {
        std::memcpy(span + at, &version, 8);
        std::memcpy(span + at + 8, &index, 4);
        std::memset(span + at + 12, static_cast<int>(version * 31 + index), 500);
    }
}

// Small reads run on the requesting threads beside the worker (no observer is set, so
// nothing holds them in the worker). One thread keeps rewriting spans of several transfer
// buffers, which reach the host in several pieces, and reads a piece of each back at once;
// four more read 32 KiB at random places, across the pieces' borders too. No read may see
// half a write, a span's version may never go back for one reader, and the writer always
// reads what it just wrote; after a fresh mount every span holds its last write. The
// scrambler, which may not run on two threads, keeps to the worker and must pass the same.
TEST_F(WorkerTest, SmallReadsBesideWritesSeeEachWriteWholeAndInOrder) {
    for (const uint32_t type : {ET_AES256, ET_TWOFISH256, ET_FAST}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(mount(typed_volume("beside", type)), 0u);
        unit_->worker().host_io_observer = nullptr;
        constexpr uint32_t SPANS = 8, SPAN = 512 * 1024, READ = 32 * 1024;
        const uint64_t base = 64 * 1024;
        std::vector<uint64_t> last(SPANS, 0);
        std::vector<uint8_t> span(SPAN);
        for (uint32_t b = 0; b < SPANS; ++b) {
            stamp(span.data(), SPAN, b, 0);
            ASSERT_EQ(unit_->transfer(true, base + uint64_t{b} * SPAN, span.data(), SPAN), 0u);
        }
        std::atomic<bool> stop{false};
        std::atomic<int> faults{0};
        std::atomic<uint64_t> reads{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t)
            readers.emplace_back([&, t] {
                std::vector<uint64_t> seen(SPANS, 0);
                std::vector<uint8_t> got(READ), want(READ);
                uint32_t x = 12345u + static_cast<uint32_t>(t);
                while (!stop.load()) {
                    x = x * 1103515245u + 12345u;
                    const uint32_t b = (x >> 8) % SPANS;
                    const uint32_t at = ((x >> 16) % ((SPAN - READ) / 4096 + 1)) * 4096;
                    if (unit_->transfer(false, base + uint64_t{b} * SPAN + at, got.data(), READ) != 0u) {
                        ++faults;
                        continue;
                    }
                    ++reads;
                    uint64_t version;
                    std::memcpy(&version, got.data(), 8);
                    stamp(want.data(), READ, b, version);
                    if (got != want || version < seen[b]) ++faults;
                    seen[b] = version;
                }
            });
        std::vector<uint8_t> back(READ);
        uint32_t x = 777;
        for (uint64_t version = 1; version <= 300; ++version) {
            x = x * 1103515245u + 12345u;
            const uint32_t b = (x >> 8) % SPANS;
            stamp(span.data(), SPAN, b, version);
            ASSERT_EQ(unit_->transfer(true, base + uint64_t{b} * SPAN, span.data(), SPAN), 0u);
            last[b] = version;
            const uint32_t at = SPAN - READ - 4096 * (version % 8);
            ASSERT_EQ(unit_->transfer(false, base + uint64_t{b} * SPAN + at, back.data(), READ), 0u);
            ASSERT_TRUE(std::equal(back.begin(), back.end(), span.begin() + at))
                << "the writer's own read missed its write, version " << version;
        }
        stop = true;
        for (std::thread& r : readers) r.join();
        EXPECT_EQ(faults.load(), 0);
        EXPECT_GT(reads.load(), 0u);

        // After dismount and a fresh mount the volume holds each span's last write.
        ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{0, 0, 0, 0}.data(), 4, 0).status, 0u);
        const std::vector<uint8_t> record = bytes_of(mount_record(typed_volume("beside", type), 'M'));
        ASSERT_EQ(unit_->control(IOCTL_VDISK_MOUNT, record.data(), record.size(), 0).status, 0u);
        std::vector<uint8_t> whole(SPAN);
        for (uint32_t b = 0; b < SPANS; ++b) {
            stamp(span.data(), SPAN, b, last[b]);
            ASSERT_EQ(unit_->transfer(false, base + uint64_t{b} * SPAN, whole.data(), SPAN), 0u);
            EXPECT_EQ(whole, span) << "span " << b;
        }
        ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, 0).status, 0u);
    }
}

// Which pages of a host file in [offset, offset + length) the kernel holds in its cache.
std::vector<bool> cached_pages(const std::string& path, uint64_t offset, size_t length) {
    std::vector<bool> cached;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t first = offset / page * page;
    const size_t span = static_cast<size_t>(offset + length - first);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cached;
    void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first));
    ::close(fd);
    if (map == MAP_FAILED) return cached;
    std::vector<unsigned char> pages((span + page - 1) / page);
    if (::mincore(map, span, pages.data()) == 0)
        for (unsigned char c : pages) cached.push_back((c & 1) != 0);
    ::munmap(map, span);
    return cached;
}

size_t count_cached(const std::vector<bool>& pages) { return static_cast<size_t>(std::count(pages.begin(), pages.end(), true)); }

void drop_cached(const std::string& path, uint64_t offset, size_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED), 0);
    ::close(fd);
}

// Whether only a few of total pages stayed in the host's cache after the reads that took
// them: the host file system may keep a page it wrote a moment ago for its journal.
bool few(size_t kept, size_t total) { return kept * 16 <= total; }

// Brings [offset, offset + length) of a host file into the kernel's cache, as a read of the
// span around a small read does.
void cache_pages(const std::string& path, uint64_t offset, size_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> scratch(length);
    EXPECT_EQ(::pread(fd, scratch.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
}

// What a reader of the host file gets through the page cache is what lies on the disk
// (read unbuffered): no cached page outlived a write beneath it. Pages whole.
void expect_cache_holds_the_disk(const std::string& path, uint64_t offset, size_t length, const std::string& when) {
    const uint64_t first = offset / 4096 * 4096;
    const size_t span = static_cast<size_t>((offset + length + 4095) / 4096 * 4096 - first);
    const int direct = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (direct < 0) return;  // no unbuffered reads on this host: nothing to compare with
    const int cached = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t* disk = static_cast<uint8_t*>(std::aligned_alloc(4096, span));
    std::vector<uint8_t> memory(span);
    EXPECT_EQ(::pread(direct, disk, span, static_cast<off_t>(first)), static_cast<ssize_t>(span));
    EXPECT_EQ(::pread(cached, memory.data(), span, static_cast<off_t>(first)), static_cast<ssize_t>(span));
    EXPECT_EQ(std::memcmp(disk, memory.data(), span), 0) << "a stale page in the host cache " << when;
    std::free(disk);
    ::close(cached);
    ::close(direct);
}

// Reads go through the host's page cache, but what a large read takes leaves it: the reader
// keeps the plaintext, and the ciphertext is not held a second time, whichever thread
// serves the read (small reads keep the span around them). Writes stay unbuffered and durable. Every sort of write over pages the cache holds
// (brought in around an earlier read: a sector inside a page, a page, a read's worth,
// several transfer buffers, a range cached in part) is seen by the next read, and leaves
// no page of what it covered behind in the cache.
TEST_F(WorkerTest, ReadsLeaveTheHostCacheAndEveryWriteIsSeenAfter) {
    struct CASE {
        const char* what;
        uint32_t at;      // from the start of the region
        uint32_t length;
        bool half_cached;  // the cache holds the first half of the range only
    };
    const CASE cases[] = {
        {"a sector inside a page", 4096 + 512, 512, false},
        {"a page", 8192, 4096, false},
        {"a read on the requesting thread's size", 65536 + 4096, 32768, false},
        {"several transfer buffers", 300 * 1024, 200 * 1024, false},
        {"a range cached in part", 640 * 1024, 256 * 1024, true},
    };
    constexpr uint32_t REGION = 1024 * 1024;
    const uint64_t base = 1024 * 1024;
    const auto answered_read = [&](uint64_t offset, uint32_t length) {
        struct CALL {
            VDISK_REQUEST request;
            std::binary_semaphore done{0};
            std::vector<uint8_t> data;
        } call;
        call.request.offset = offset;
        call.request.length = length;
        call.request.context = &call;
        call.request.complete = [](VDISK_REQUEST* request, const uint8_t* data) {
            auto* c = static_cast<CALL*>(request->context);
            if (data) c->data.assign(data, data + request->length);
            c->done.release();
        };
        const uint32_t status = unit_->submit(&call.request);
        EXPECT_EQ(status, STATUS_PENDING);
        if (status == STATUS_PENDING) call.done.acquire();
        return call.data;
    };
    for (const uint32_t type : {ET_AES256, ET_TWOFISH256, ET_FAST}) {
        SCOPED_TRACE(type);
        const TestVolume v = typed_volume("hostcache", type);
        ASSERT_EQ(mount(v), 0u);
        unit_->worker().host_io_observer = nullptr;
        ASSERT_TRUE(unit_->worker().buffered_reads());
        const uint64_t host = v.data_offset + base;
        ASSERT_TRUE(unit_->worker().drops_read_pages());

        std::vector<uint8_t> model(REGION);
        stamp(model.data(), REGION, 1, 0);
        ASSERT_EQ(unit_->transfer(true, base, model.data(), REGION), 0u);
        drop_cached(v.path, host, REGION);
        std::vector<uint8_t> back(REGION);
        ASSERT_EQ(unit_->transfer(false, base, back.data(), REGION), 0u);
        ASSERT_EQ(back, model);
        EXPECT_TRUE(few(count_cached(cached_pages(v.path, host, REGION)), REGION / 4096)) << "read once, held twice";
        drop_cached(v.path, host, REGION);
        EXPECT_EQ(answered_read(base, REGION), model);
        EXPECT_TRUE(few(count_cached(cached_pages(v.path, host, REGION)), REGION / 4096))
            << "answered by the worker, held twice";
        drop_cached(v.path, 0, v.data_offset + v.image_bytes());
        for (uint32_t at = 0; at < REGION; at += 8192) {
            ASSERT_EQ(unit_->transfer(false, base + at, back.data(), 4096), 0u);
            ASSERT_TRUE(std::equal(back.begin(), back.begin() + 4096, model.begin() + at));
        }
        // Small reads leave their pages in the host's cache (see read_direct_chunk).
        const std::vector<bool> pages = cached_pages(v.path, host, REGION);
        size_t read_kept = 0;
        for (size_t i = 0; i < pages.size(); i += 2) read_kept += pages[i];
        EXPECT_EQ(read_kept, REGION / 8192) << "small reads' pages";

        uint64_t version = 1;
        for (const CASE& c : cases) {
            SCOPED_TRACE(c.what);
            cache_pages(v.path, host + c.at, c.half_cached ? c.length / 2 : c.length);
            std::vector<uint8_t> data(c.length);
            stamp(data.data(), c.length, 2, ++version);
            ASSERT_EQ(unit_->transfer(true, base + c.at, data.data(), c.length), 0u);
            std::copy(data.begin(), data.end(), model.begin() + c.at);
            if (unit_->worker().direct_io()) {
                EXPECT_EQ(count_cached(cached_pages(v.path, host + c.at, c.length)), 0u) << "the write went around the cache";
            }
            expect_cache_holds_the_disk(v.path, host + c.at, c.length, "after the write");

            std::vector<uint8_t> got(c.length);
            ASSERT_EQ(unit_->transfer(false, base + c.at, got.data(), c.length), 0u);
            EXPECT_EQ(got, data) << "read right after the write";
            ASSERT_EQ(unit_->transfer(false, base, back.data(), REGION), 0u);
            EXPECT_EQ(back, model) << "the whole region after the write";
            // Answered from the worker's own buffers, as the disk folder's large reads are (all
            // of them at once for the whole region).
            EXPECT_EQ(answered_read(base + c.at, c.length), data) << "answered from the worker's buffers";
            EXPECT_EQ(answered_read(base, REGION), model) << "the whole region, from the worker's buffers";
            expect_cache_holds_the_disk(v.path, host, REGION, "after reading again");
        }
        ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, 0).status, 0u);
    }
}

// A small read that finds its sectors outside the host's page cache brings in the aligned
// 64 KiB span of the host file around them (the rest of the span may still be on its way
// when the read answers); one that finds them in memory asks for nothing more. A span
// stays true to the disk: a write into it is seen at once, and a span that reaches past
// the end of the host file ends with the file.
TEST_F(WorkerTest, ASmallReadOffTheDiskBringsInItsSpanAndNoMore) {
    constexpr uint32_t SPAN = 65536;
    const TestVolume v = typed_volume("around", ET_AES256);
    ASSERT_EQ(mount(v), 0u);
    unit_->worker().host_io_observer = nullptr;
    ASSERT_TRUE(unit_->worker().buffered_reads());
    // Every sector says where it lies, so a sector from the wrong place shows.
    const uint64_t size = v.image_bytes();
    std::vector<uint8_t> model(size);
    for (uint64_t at = 0; at < size; at += 512) {
        std::memcpy(model.data() + at, &at, 8);
        std::memset(model.data() + at + 8, static_cast<int>(at / 512 * 7), 504);
    }
    ASSERT_EQ(unit_->transfer(true, 0, model.data(), static_cast<uint32_t>(size)), 0u);
    const uint64_t file = v.data_offset + size;
    const uint64_t span = 2 * 1024 * 1024;  // a host offset on a span's start
    const auto read_host = [&](uint64_t host, uint32_t length) {
        std::vector<uint8_t> got(length);
        EXPECT_EQ(unit_->transfer(false, host - v.data_offset, got.data(), length), 0u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<long>(host - v.data_offset)))
            << "read at host offset " << host;
    };

    const auto cached_soon = [&](uint64_t offset, size_t length) {
        const auto until = std::chrono::steady_clock::now() + vmk_test::patient(std::chrono::milliseconds(5000));
        while (count_cached(cached_pages(v.path, offset, length)) < length / 4096 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return count_cached(cached_pages(v.path, offset, length));
    };
    drop_cached(v.path, 0, file);
    read_host(span + 20 * 1024, 4096);
    EXPECT_EQ(cached_soon(span, SPAN), SPAN / 4096u) << "off the disk: the span came in";
    EXPECT_EQ(count_cached(cached_pages(v.path, span + SPAN, SPAN)), 0u) << "and nothing past it";

    // In memory already, the read takes its own page and leaves the rest of the span out.
    drop_cached(v.path, span, 20 * 1024);
    drop_cached(v.path, span + 24 * 1024, SPAN - 24 * 1024);
    read_host(span + 20 * 1024, 4096);
    EXPECT_EQ(count_cached(cached_pages(v.path, span, SPAN)), 1u) << "from memory: only the page it asked for";

    // A read across two spans brings in both; a write inside a span read is seen next.
    drop_cached(v.path, 0, file);
    read_host(span + SPAN - 8192, 16384);
    EXPECT_EQ(cached_soon(span, 2 * SPAN), 2 * SPAN / 4096u);
    std::vector<uint8_t> sector(512, 0xA5);
    const uint64_t written = span + SPAN + 40 * 1024 + 512;
    ASSERT_EQ(unit_->transfer(true, written - v.data_offset, sector.data(), 512), 0u);
    std::copy(sector.begin(), sector.end(), model.begin() + static_cast<long>(written - v.data_offset));
    read_host(written - 512, 4096);
    expect_cache_holds_the_disk(v.path, span, 2 * SPAN, "after a write into a span read");

    // The last span of the host file is cut short by its end.
    ASSERT_NE(file % SPAN, 0u);
    drop_cached(v.path, 0, file);
    read_host(file - 512, 512);
    read_host(file - 8192, 8192);
    ASSERT_EQ(unit_->control(IOCTL_VDISK_DISMOUNT, std::vector<uint8_t>{1, 0, 0, 0}.data(), 4, 0).status, 0u);
}

// Reads on requesting threads are under way when the unit is locked: the lock waits for
// them, none answers with data afterwards, and neither the threads' own buffers nor their
// stacks keep a sector the reads carried.
TEST_F(WorkerTest, LockWaitsForReadsOnRequestingThreadsAndLeavesNoPlaintext) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory is too large to search";
#endif
    ASSERT_EQ(mount(typed_volume("direct", ET_AES256)), 0u);
    unit_->worker().host_io_observer = nullptr;
    const std::vector<uint8_t> inverted = vmk_test::inverted_marker(0x3C, 29, ET_AES256);
    std::vector<uint8_t> data(256 * 1024);
    for (size_t at = 0; at < data.size(); at += 512)
        for (size_t k = 0; k < inverted.size(); ++k) data[at + k] = static_cast<uint8_t>(~inverted[k]);
    ASSERT_EQ(unit_->transfer(true, 0, data.data(), static_cast<uint32_t>(data.size())), 0u);
    OPENSSL_cleanse(data.data(), data.size());

    std::atomic<bool> locked{false};
    std::atomic<int> after_lock{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            uint8_t got[4096];
            for (uint32_t k = static_cast<uint32_t>(t);; k += 4) {
                const bool was_locked = locked.load();
                const uint32_t status = unit_->transfer(false, (k % 64) * 4096u, got, 4096);
                OPENSSL_cleanse(got, sizeof got);
                if (status == STATUS_NO_MEDIA_IN_DEVICE) break;
                if (status != 0u || was_locked) ++after_lock;
                ++reads;
            }
        });
    ASSERT_TRUE(wait_for([&] { return reads.load() > 400; }));
    ASSERT_EQ(unit_->control(IOCTL_VDISK_LOCK, nullptr, 0, 0).status, 0u);
    locked = true;
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(after_lock.load(), 0) << "a read answered with data after the lock";
    EXPECT_EQ(vmk_test::plaintext_copies(inverted), 0u);
    expect_unlock_brings_back(inverted);
}

}  // namespace
