// The 9x driver's slots driven in this process over a recording host layer: the request
// check, the host transfers with their sector-0 cache, retry and reopen, the flush hook
// and the session hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "ciphers/encryption_type.h"
#include "drivers/win9x/tests/driver95_fixture.h"
#include "drivers/win9x/vdisk_driver_95.h"

namespace {

using namespace vmk_test;

// Counts and failure orders shared by a test and the hosts the driver opens. A test stores a
// number in fail_reads or fail_writes, sends a request, then looks at how far the counters moved.
// The counters run on from the mount and are not reset, so tests compare against a value taken
// just before the step they check.
struct HOST_LOG {
    std::mutex lock;
    int opens = 0;
    int reads = 0;
    int writes = 0;
    // Byte offsets in the host file, in the order the writes were asked for. A write that is made
    // to fail is listed too.
    std::vector<uint64_t> write_offsets;
    int fail_reads = 0;  // the next ones fail
    int fail_writes = 0;
};

// The real host file, with every call counted and the next reads or writes made to fail.
class C_RECORDING_HOST final : public C_SLOT_HOST {
public:
    // The log is held by reference and must outlive the host; in the fixture it is declared before
    // the driver, so it is destroyed after it.
    explicit C_RECORDING_HOST(HOST_LOG& log) : log_(log), real_(make_slot_host_file()) {}
    int open(const std::string& path, bool read_only) override {
        std::lock_guard<std::mutex> g(log_.lock);
        // Counted before the real open, so an open that fails counts as well. The reopen after a
        // failed transfer shows up here as one more.
        ++log_.opens;
        return real_->open(path, read_only);
    }
    void close() override { real_->close(); }
    bool is_open() const override { return real_->is_open(); }
    int read(uint64_t offset, void* buffer, size_t length) override {
        {
            // The lock covers the counters only and is released before the real transfer, so slow
            // host I/O in one slot does not hold up another.
            std::lock_guard<std::mutex> g(log_.lock);
            ++log_.reads;
            // An injected failure uses up one of the ordered ones and returns EIO without touching
            // the file. With fail_reads = 1 the next read fails and the one after it reaches the
            // real host.
            if (log_.fail_reads > 0) {
                --log_.fail_reads;
                return EIO;
            }
        }
        return real_->read(offset, buffer, length);
    }
    int write(uint64_t offset, const void* buffer, size_t length) override {
        {
            std::lock_guard<std::mutex> g(log_.lock);
            ++log_.writes;
            log_.write_offsets.push_back(offset);
            if (log_.fail_writes > 0) {
                --log_.fail_writes;
                return EIO;
            }
        }
        return real_->write(offset, buffer, length);
    }
    // Passed straight through, so the driver sees the identity of the real file even while its
    // reads and writes are made to fail.
    bool identity(HOST_IDENTITY* id) const override { return real_->identity(id); }

private:
    HOST_LOG& log_;
    std::unique_ptr<C_SLOT_HOST> real_;
};

// Builds a driver over recording hosts with one AES-256 volume ready to mount, and gives the tests
// short calls for its commands and requests. Nothing is mounted by SetUp; a test mounts first, and
// its first volume is reached as unit 0.
class SlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        VDISK_DRIVER_95_CONFIG config;
        config.drives_root = dir_.path + "/drives";
        config.disk_folder = dir_.path + "/disk95";
        config.link_drives = false;
        // Each call makes a new host, but they all feed the same log, so the counts are sums over
        // the mounted volumes.
        config.host_file = [this] { return std::make_unique<C_RECORDING_HOST>(log_); };
        config.reset_host_drive = [this](const std::string&) {
            ++resets_;
            return true;
        };
        // Takes the lock because the tests poll the list from their own thread while a flush may
        // still be on its way.
        config.flush_drive = [this](char letter) {
            std::lock_guard<std::mutex> g(flush_lock_);
            flushes_.push_back(letter);
        };
        driver_ = std::make_unique<C_VDISK_DRIVER_95>(config);
        // 16 cylinders of 32 tracks of 32 sectors: 16384 sectors, or 8 MiB of data.
        volume_ = bootable_volume(dir_.path + "/v.vmkv", 16, ET_AES256);
    }

    VOLUME_ERROR mount(const TestVolume& v, char letter, bool read_only = false) {
        const std::vector<uint8_t> r = bytes_of(mount_record_95(v, letter, read_only));
        std::vector<uint8_t> out;
        return driver_->command(VDISK_CMD_MOUNT, r.data(), r.size(), 0, &out);
    }
    VOLUME_ERROR dismount(char letter, bool force = false) {
        S_UNMOUNT_95 u{};
        u.name[0] = letter;
        u.force = force ? 1u : 0u;
        std::vector<uint8_t> out;
        return driver_->command(VDISK_CMD_DISMOUNT, reinterpret_cast<const uint8_t*>(&u), sizeof u, 0, &out);
    }
    std::string drives() {
        std::vector<uint8_t> out;
        EXPECT_EQ(driver_->command(VDISK_CMD_LIST_DRIVES, nullptr, 0, 11, &out), VE_SUCCESS);
        // The letters end at a zero byte, where the string constructor stops: the bytes 'M', 0
        // become "M", and no drives gives an empty string.
        return std::string(reinterpret_cast<const char*>(out.data()));
    }
    // Sends one request and returns its final status, whether the driver settles it at once or
    // hands it to the worker. A read puts its result in data.
    uint32_t io(bool write, uint64_t sector, std::vector<uint8_t>& data, unsigned unit = 0) {
        SLOT_REQUEST r;
        r.write = write;
        r.first_sector = sector;
        r.buffer = data.data();
        r.length = static_cast<uint32_t>(data.size());
        const uint32_t status = driver_->request(unit, &r);
        // Any status but PENDING is final, and done is not waited for. After PENDING, r and the
        // buffer must stay alive until done is released, and r.status may be read only then; the
        // acquire ensures both.
        if (status != SLOT_STATUS_PENDING) return status;
        r.done.acquire();
        return r.status;
    }
    // Reads the file by its path, around the driver. The bytes are still encrypted, so compare
    // them only with other raw bytes; if the file has been replaced, these come from the new one.
    std::vector<uint8_t> host_bytes(uint64_t offset, size_t length) {
        std::vector<uint8_t> b(length);
        const int fd = ::open(volume_.path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, b.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
        ::close(fd);
        return b;
    }
    size_t flush_count() {
        std::lock_guard<std::mutex> g(flush_lock_);
        return flushes_.size();
    }

    TempDir dir_{"slot95"};
    HOST_LOG log_;
    std::atomic<int> resets_{0};
    std::mutex flush_lock_;
    std::vector<char> flushes_;
    // Declared after the log, counters and flush list, so it is destroyed before them: its hooks
    // and hosts point into this fixture and could otherwise run on dead members.
    std::unique_ptr<C_VDISK_DRIVER_95> driver_;
    TestVolume volume_;
};

TEST_F(SlotTest, RequestsAreCheckedBeforeTheWorkerSeesThem) {
    ASSERT_EQ(mount(volume_, 'M'), VE_SUCCESS);
    TestVolume ro = bootable_volume(dir_.path + "/ro.vmkv", 16, ET_AES256);
    ASSERT_EQ(mount(ro, 'R', true), VE_SUCCESS);
    // The size of both volumes, 16384 sectors, from the geometry in mount_record_95. The last
    // valid sector is 16383, so a read of 1024 bytes there would also need sector 16384.
    const uint64_t sectors = uint64_t{32} * 32 * 16;
    // unit is the slot: M was mounted first and has 0, R has 1, and 2 is empty. Lengths are in
    // bytes: 33280 is 65 sectors and 32768 is 64. Sector 2^32 cut to 32 bits would become the
    // valid sector 0, so the check has to see the full number.
    const struct {
        const char* what;
        unsigned unit;
        bool write;
        uint64_t sector;
        size_t length;
        uint32_t status;
    } cases[] = {
        {"nothing to move", 0, false, 0, 0, SLOT_STATUS_SUCCESS},
        {"part of a sector", 0, false, 1, 100, SLOT_STATUS_INVALID},
        {"past the last sector", 0, false, sectors - 1, 1024, SLOT_STATUS_INVALID},
        {"sector number above 32 bits", 0, false, uint64_t{1} << 32, 512, SLOT_STATUS_INVALID},
        {"65 sectors", 0, false, 8, 33280, SLOT_STATUS_TOO_LARGE},
        {"64 sectors", 0, true, 8, 32768, SLOT_STATUS_SUCCESS},
        {"the last sector", 0, true, sectors - 1, 512, SLOT_STATUS_SUCCESS},
        {"write to a read-only volume", 1, true, 8, 512, SLOT_STATUS_WRITE_PROTECTED},
        {"read of a read-only volume", 1, false, 8, 512, SLOT_STATUS_SUCCESS},
        {"slot without a volume", 2, false, 0, 512, SLOT_STATUS_NOT_READY},
        {"no such unit", 10, false, 0, 512, SLOT_STATUS_INVALID},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, since the successful writes in the table move the counter.
        const int writes = log_.writes;
        std::vector<uint8_t> data(c.length, 0x33);
        EXPECT_EQ(io(c.write, c.sector, data, c.unit), c.status) << c.what;
        if (c.status != SLOT_STATUS_SUCCESS) {
            EXPECT_EQ(log_.writes, writes) << c.what << ": nothing written";
        }
    }
    // Sectors 8 to 15 lie inside the 64-sector write of the table, so 0x33 must come back from
    // them.
    std::vector<uint8_t> out(8 * 512);
    ASSERT_EQ(io(false, 8, out), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x33));
}

TEST_F(SlotTest, WritesBelowTheHeaderFloorFail) {
    TestVolume low;
    low.path = dir_.path + "/low.vmkv";
    // Puts sector 0 at host offset 512 and sector 1 at 512 + 512 = 1024, one on each side of the
    // limit. put_sectors writes the file directly, so the limit does not stop the setup.
    low.data_offset = 512;
    low.encryption_type = ET_AES256;
    write_volume(low);
    put_sectors(low, 0, boot_sector());
    ASSERT_EQ(mount(low, 'L'), VE_SUCCESS);
    // Differs from the boot sector, so the write to sector 0 cannot be skipped as unchanged
    // contents.
    std::vector<uint8_t> data(512, 0x44);
    EXPECT_EQ(io(true, 0, data), SLOT_STATUS_DEVICE_ERROR) << "host offset 512";
    EXPECT_EQ(io(true, 1, data), SLOT_STATUS_SUCCESS) << "host offset 1024, behind the smallest header";
}

TEST_F(SlotTest, SectorZeroComesFromItsCache) {
    ASSERT_EQ(mount(volume_, 'M'), VE_SUCCESS);
    // Another program writes the file: a read of sector 0 alone still answers the cache,
    // a longer one reads the host.
    put_sectors(volume_, 0, boot_sector(0x11));
    std::vector<uint8_t> one(512), two(1024);
    // Taken after the mount, so that host reads made by the mount do not count.
    const int reads = log_.reads;
    ASSERT_EQ(io(false, 0, one), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(log_.reads, reads);
    EXPECT_EQ(one, boot_sector());
    ASSERT_EQ(io(false, 0, two), SLOT_STATUS_SUCCESS);
    // The two-sector read sees the other program's bytes but leaves the cache alone; the next step
    // depends on that.
    EXPECT_EQ(std::vector<uint8_t>(two.begin(), two.begin() + 512), boot_sector(0x11));

    // The same contents again: no host write. New contents: written and cached.
    std::vector<uint8_t> same = boot_sector();
    // The comparison is with the cache, not the file: the file now holds the 0x11 fill, yet
    // writing the cached 0x5A fill again still makes no host write.
    int writes = log_.writes;
    ASSERT_EQ(io(true, 0, same), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(log_.writes, writes);
    std::vector<uint8_t> changed = boot_sector(0x22);
    ASSERT_EQ(io(true, 0, changed), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(log_.writes, writes + 1);
    ASSERT_EQ(io(false, 0, one), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(one, boot_sector(0x22));

    // A write the host refuses twice leaves the cache as the file is.
    log_.fail_writes = 2;
    std::vector<uint8_t> lost = boot_sector(0x77);
    // Two refusals use up both the first try and its retry; after a single one the retry would
    // have written the sector.
    EXPECT_EQ(io(true, 0, lost), SLOT_STATUS_DEVICE_ERROR);
    ASSERT_EQ(io(false, 0, one), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(one, boot_sector(0x22));
}

TEST_F(SlotTest, FailedTransferIsRetriedOnceAfterReopeningTheSameFile) {
    ASSERT_EQ(mount(volume_, 'M'), VE_SUCCESS);
    // Sectors 16 to 23, well away from sector 0, so the cache takes no part and the transfers go
    // to the host.
    std::vector<uint8_t> data(4096, 0x5C);
    ASSERT_EQ(io(true, 16, data), SLOT_STATUS_SUCCESS);

    const int opens = log_.opens;
    log_.fail_reads = 1;
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(io(false, 16, back), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    // One failure costs one reopen, after which the second try succeeds.
    EXPECT_EQ(log_.opens, opens + 1);

    // The retry fails as well, and there is no third try.
    log_.fail_reads = 2;
    EXPECT_EQ(io(false, 16, back), SLOT_STATUS_DEVICE_ERROR);

    // Another file put in the volume's place is never reached by a reopen.
    const std::string copy = dir_.path + "/copy.vmkv";
    std::filesystem::copy_file(volume_.path, copy);
    // The copy has the same bytes but is a different file under the same path, so only the file's
    // identity can tell them apart. The driver's open handle still refers to the old file.
    std::filesystem::rename(copy, volume_.path);
    log_.fail_writes = 1;
    const std::vector<uint8_t> before = host_bytes(volume_.data_offset + 16 * 512, 4096);
    // One injected failure would normally be cured by the retry, so an error here shows that the
    // reopen was refused.
    EXPECT_EQ(io(true, 16, data), SLOT_STATUS_DEVICE_ERROR);
    log_.fail_reads = 1;
    EXPECT_EQ(io(false, 16, back), SLOT_STATUS_DEVICE_ERROR);
    EXPECT_EQ(host_bytes(volume_.data_offset + 16 * 512, 4096), before);
}

TEST_F(SlotTest, LargeVolumeIsWrittenAtItsRealOffset) {
    // 5 GiB, sparse: sectors past 4 GiB must not wrap to the start of the file.
    TestVolume big;
    big.path = dir_.path + "/big.vmkv";
    big.cylinders = 10240;  // 512 * 32 * 32 * 10240 = 5 GiB
    big.encryption_type = ET_AES256;
    write_volume(big);
    put_sectors(big, 0, boot_sector());
    ASSERT_EQ(mount(big, 'B'), VE_SUCCESS);
    // The last 8 sectors: 10485760 - 8 = 10485752, which is 5368705024 bytes into the data and so
    // past 4 GiB.
    const uint64_t last = uint64_t{32} * 32 * big.cylinders - 8;
    std::vector<uint8_t> data(4096, 0xE7);
    ASSERT_EQ(io(true, last, data), SLOT_STATUS_SUCCESS);
    ASSERT_FALSE(log_.write_offsets.empty());
    EXPECT_EQ(log_.write_offsets.back(), big.data_offset + last * 512);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(io(false, last, back), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    std::vector<uint8_t> low(4096);
    // Where the write would land if the offset lost its upper 32 bits: 4 GiB lower, at data_offset
    // + 1073737728.
    const uint64_t wrapped = (big.data_offset + last * 512) & 0xFFFFFFFFu;
    const int fd = ::open(big.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::pread(fd, low.data(), low.size(), static_cast<off_t>(wrapped)), 4096);
    ::close(fd);
    // The raw file is read here, and an untouched part of a sparse file reads as zeros. A stray
    // write would have left encrypted bytes instead.
    EXPECT_EQ(low, std::vector<uint8_t>(4096, 0)) << "nothing lands at the 32-bit offset";
}

TEST_F(SlotTest, EveryMebibyteWrittenFlushesTheDriveOnce) {
    ASSERT_EQ(mount(volume_, 'M'), VE_SUCCESS);
    std::vector<uint8_t> data(3 * 512, 0x19);
    // 682 writes of 1536 bytes stay under 1 MiB; the 683rd crosses it.
    for (int i = 0; i < 682; ++i) ASSERT_EQ(io(true, 16 + (i % 100) * 3, data), SLOT_STATUS_SUCCESS);
    // 682 * 1536 = 1047552 bytes, 1024 short of 1 MiB (1048576). The next write brings the sum to
    // 1049088.
    EXPECT_EQ(flush_count(), 0u);
    ASSERT_EQ(io(true, 16, data), SLOT_STATUS_SUCCESS);
    // The flush may come after the write has been answered, so the test waits for it rather than
    // looking once.
    ASSERT_TRUE(wait_for([&] { return flush_count() == 1; }));
    // Another 153600 bytes, far below a second MiB. A counter that was not reset would flush again
    // here, and the pause below gives such a late flush time to show.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(io(true, 16, data), SLOT_STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(flush_count(), 1u) << "the counter starts again";
    std::lock_guard<std::mutex> g(flush_lock_);
    EXPECT_EQ(flushes_[0], 'M');
}

TEST_F(SlotTest, UserChangeDismountsOnlyAfterTheEndOfASession) {
    ASSERT_EQ(mount(volume_, 'M'), VE_SUCCESS);
    EXPECT_EQ(resets_.load(), 1) << "the host file system is written out before a mount";
    // No session has ended yet, so this call must change nothing. Only end_session() followed by
    // user_changed() dismounts; either one alone leaves the drive.
    driver_->user_changed();
    EXPECT_EQ(drives(), "M");
    driver_->end_session();
    EXPECT_EQ(drives(), "M");
    driver_->user_changed();
    EXPECT_EQ(drives(), "");
    EXPECT_EQ(resets_.load(), 2) << "and after a dismount";
    std::vector<uint8_t> data(512);
    EXPECT_EQ(io(false, 0, data), SLOT_STATUS_NOT_READY);
}

TEST_F(SlotTest, LockWaitsForTheWorkerAndRefusesRequestsUntilUnlocked) {
    ASSERT_EQ(mount(volume_, 'M'), VE_SUCCESS);
    std::vector<uint8_t> data(32768, 0x61);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Keeps 64-sector writes running so that the lock arrives amid traffic. NOT_READY is expected
    // once the lock holds; any other error means the lock broke a write that was under way.
    std::thread writer([&] {
        std::vector<uint8_t> local = data;
        while (!stop)
            if (const uint32_t s = io(true, 64, local); s != SLOT_STATUS_SUCCESS && s != SLOT_STATUS_NOT_READY)
                ++failures;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<uint8_t> out;
    // The lock command without input locks; with 8 key bytes it tries to unlock.
    ASSERT_EQ(driver_->command(VDISK_CMD_LOCK, nullptr, 0, 0, &out), VE_SUCCESS);
    stop = true;
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<uint8_t> back(512);
    EXPECT_EQ(io(false, 64, back), SLOT_STATUS_NOT_READY);

    const uint8_t wrong[8] = {'w', 'r', 'o', 'n', 'g', 'k', 'e', 'y'};
    // A wrong key is not a command error: the call succeeds and reports the refusal as a
    // little-endian 1 in its 4 output bytes, so a caller has to look at the output. The slot stays
    // locked.
    ASSERT_EQ(driver_->command(VDISK_CMD_LOCK, wrong, 8, 4, &out), VE_SUCCESS);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(vmk::load_le32(out.data()), 1u);
    EXPECT_EQ(io(false, 64, back), SLOT_STATUS_NOT_READY);
    // The same key that mount_record_95 put in the mount record.
    ASSERT_EQ(driver_->command(VDISK_CMD_LOCK, TEST_LOCK_KEY, 8, 0, &out), VE_SUCCESS);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(io(false, 64, back), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0x61));
    std::vector<uint8_t> zero(512);
    ASSERT_EQ(io(false, 0, zero), SLOT_STATUS_SUCCESS);
    EXPECT_EQ(zero, boot_sector()) << "sector 0 is read again after the unlock";
}

TEST_F(SlotTest, ScatterGatherRunsSectorsOnAcrossElements) {
    ASSERT_EQ(mount(volume_, 'M'), VE_SUCCESS);
    std::vector<uint8_t> a(512, 0xA1), b(1536, 0xB2), c(32768 - 2048, 0xC3);
    SLOT_REQUEST w;
    w.write = true;
    w.first_sector = 100;
    // 512 + 1536 + 30720 = 32768 bytes, the 64-sector limit. Sector 100 comes from a, 101 to 103
    // from b, and 104 to 163 from c.
    w.elements = {{a.data(), 512}, {b.data(), 1536}, {c.data(), static_cast<uint32_t>(c.size())}};
    ASSERT_EQ(driver_->request(0, &w), SLOT_STATUS_PENDING);
    w.done.acquire();
    ASSERT_EQ(w.status, SLOT_STATUS_SUCCESS);
    std::vector<uint8_t> back(32768);
    ASSERT_EQ(io(false, 100, back), SLOT_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), back.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), back.begin() + 512));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), back.begin() + 2048));

    std::vector<uint8_t> x(1024), y(512);
    SLOT_REQUEST r;
    // Starts at b's first sector with other element sizes: x takes sectors 101 and 102, y takes
    // 103. Both must hold only 0xB2, which fails if an element restarts at the first sector or
    // skips one.
    r.first_sector = 101;
    r.elements = {{x.data(), 1024}, {y.data(), 512}};
    ASSERT_EQ(driver_->request(0, &r), SLOT_STATUS_PENDING);
    r.done.acquire();
    ASSERT_EQ(r.status, SLOT_STATUS_SUCCESS);
    EXPECT_EQ(x, std::vector<uint8_t>(1024, 0xB2));
    EXPECT_EQ(y, std::vector<uint8_t>(512, 0xB2));
}

}  // namespace
