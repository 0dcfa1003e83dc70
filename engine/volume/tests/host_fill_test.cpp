#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cmath>
#include <sys/stat.h>
#include <vector>

#include "engine/volume/format_progress.h"
#include "engine/volume/host_fill.h"
#include "format_fixture.h"
#include "platform/files/host_file.h"

using namespace format_test;

namespace {

struct Report {
    int percent, code;
    std::chrono::steady_clock::time_point at;
};

struct Recorder {
    std::vector<Report> reports;
    int cancel_after = -1;  // answer 0 on this report
    std::chrono::milliseconds delay{0};

    static int routine(uintptr_t context, int percent, int code) {
        auto* self = reinterpret_cast<Recorder*>(context);
        self->reports.push_back({percent, code, std::chrono::steady_clock::now()});
        if (self->delay.count()) std::this_thread::sleep_for(self->delay);
        return static_cast<int>(self->reports.size()) - 1 == self->cancel_after ? 0 : 1;
    }
    uintptr_t context() { return reinterpret_cast<uintptr_t>(this); }
};

constexpr uint64_t k_mb_sectors = 2048;

// A routine that takes longer than the throttle interval sees every write reported, on any
// machine: the report sequence does not hang on how fast the fill runs.
TEST(FillHostFile, WritesRandomBytesAndReportsPercentAndMinutes) {
    TempDir dir;
    HostFile f;
    ASSERT_EQ(f.create_new(dir.file("v")), 0);
    Recorder rec;
    rec.delay = C_PROGRESS::k_min_interval + std::chrono::milliseconds(4);
    const uint64_t sectors = 2 * 512 + 7;  // three writes even of the largest buffer; not a whole one
    ASSERT_EQ(fill_host_file(f, 4096, sectors, &Recorder::routine, rec.context()), VE_SUCCESS);
    uint64_t size = 0;
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_EQ(size, 4096 + sectors * 512);

    ASSERT_GE(rec.reports.size(), 4u);
    EXPECT_EQ(rec.reports.back().percent, 100);
    EXPECT_EQ(rec.reports.back().code, 0);
    for (size_t i = 0; i + 1 < rec.reports.size(); ++i) {
        EXPECT_GE(rec.reports[i].code, 1) << i;  // minutes left, at least 1
        EXPECT_LT(rec.reports[i].code, 65520) << i;
        EXPECT_LE(rec.reports[i].percent, 100);
        if (i > 0) {
            EXPECT_GE(rec.reports[i].percent, rec.reports[i - 1].percent);
        }
    }
}

// Reports come no more often than the throttle lets them: between the first and the final
// report each one needs an interval of its own, so a fill that took T has at most
// T / interval + 2 of them, however fast or slow the machine is.
TEST(FillHostFile, ReportsAreThrottled) {
    TempDir dir;
    HostFile f;
    ASSERT_EQ(f.create_new(dir.file("v")), 0);
    Recorder rec;
    const uint64_t sectors = 320 * k_mb_sectors + 7;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(fill_host_file(f, 4096, sectors, &Recorder::routine, rec.context()), VE_SUCCESS);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_GE(rec.reports.size(), 2u) << "the first and the final report always come";
    EXPECT_LE(rec.reports.size(), static_cast<size_t>(took / C_PROGRESS::k_min_interval) + 2);

    // The bytes look like ciphertext: every byte value about equally often, nothing of
    // the header area touched.
    const std::vector<uint8_t> data = read_file(dir.file("v"));
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(data[i], 0);
    std::vector<double> counts(256);
    for (size_t i = 4096; i < data.size(); ++i) counts[data[i]] += 1;
    const double expected = double(data.size() - 4096) / 256;
    double chi = 0;
    for (double c : counts) chi += (c - expected) * (c - expected) / expected;
    EXPECT_LT(chi, 400) << "255 degrees of freedom";
}

TEST(FillHostFile, TwoFillsDiffer) {
    TempDir dir;
    HostFile a, b;
    ASSERT_EQ(a.create_new(dir.file("a")), 0);
    ASSERT_EQ(b.create_new(dir.file("b")), 0);
    ASSERT_EQ(fill_host_file(a, 0, 64, nullptr, 0), VE_SUCCESS);
    ASSERT_EQ(fill_host_file(b, 0, 64, nullptr, 0), VE_SUCCESS);
    EXPECT_NE(read_file(dir.file("a")), read_file(dir.file("b")));
}

TEST(FillHostFile, CancelStopsWithTwo) {
    TempDir dir;
    HostFile f;
    ASSERT_EQ(f.create_new(dir.file("v")), 0);
    Recorder rec;
    rec.cancel_after = 0;
    EXPECT_EQ(fill_host_file(f, 0, 64 * k_mb_sectors, &Recorder::routine, rec.context()), VE_CANCELLED);
    EXPECT_EQ(rec.reports.size(), 1u);
    uint64_t size = 0;
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_LT(size, 64 * k_mb_sectors * 512);
}

TEST(FillHostFile, MinutesLeft) {
    constexpr uint64_t gb = 2097152;  // sectors
    const struct { uint64_t total, done, ms; int minutes; } cases[] = {
        {gb / 1024, 0, 0, 1},             // small: at least a minute
        {5 * gb, 0, 0, 5},                // 5 GB: a first guess of 1,024,000,000 bytes a minute
        {5 * gb, 5 * gb / 200, 29000, 5},  // half a percent after 29 s: still the guess
        {5 * gb, 5 * gb / 200, 30000, 100},  // 30 s for half a percent: 199 x 30 s = 99.5 min
        {100 * gb, gb, 6000, 10},          // one percent in 6 s: 99 x 6 s = 9.9 min
        {100 * gb, 99 * gb, 600000, 1},    // nearly done
    };
    for (const auto& c : cases)
        EXPECT_EQ(fill_minutes_left(c.total, c.done, c.ms), c.minutes) << c.total << "/" << c.done << "/" << c.ms;
}

TEST(HostWriteError, DiskFullOrFatFileLimit) {
    constexpr uint64_t gb = 1ull << 30, mb = 1ull << 20;
    const struct { int error; uint64_t position; VOLUME_ERROR result; } cases[] = {
        {ENOSPC, 0, 20},
        {ENOSPC, 4 * gb - mb - 1, 20},
        {ENOSPC, 4 * gb - mb, 21},  // the last megabyte below 4 GB: a FAT host's limit
        {EIO, 4 * gb - 512, 21},
        {ENOSPC, 4 * gb, 20},
        {EFBIG, 0, 21},             // the host says so itself
        {EIO, 10 * gb, 20},
    };
    for (const auto& c : cases) EXPECT_EQ(host_write_error(c.error, c.position), c.result) << c.position;
}

TEST(ExtendHostFile, ReservesGigabyteStepsWithBusyReports) {
    TempDir dir;
    HostFile f;
    ASSERT_EQ(f.create_new(dir.file("v")), 0);
    Recorder rec;
    const uint64_t sectors = 5 * (1ull << 30) / 2 / 512;  // 2.5 GB
    ASSERT_EQ(extend_host_file(f, 4096, sectors, &Recorder::routine, rec.context()), VE_SUCCESS);
    uint64_t size = 0;
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_EQ(size, 4096 + sectors * 512);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("v").c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, sectors * 512) << "space reserved, not a sparse file";
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[0].percent, 40);
    EXPECT_EQ(rec.reports[1].percent, 80);
    for (const Report& r : rec.reports) EXPECT_EQ(r.code, 0xFFFF);

    HostFile g;
    ASSERT_EQ(g.create_new(dir.file("w")), 0);
    Recorder cancel;
    cancel.cancel_after = 0;
    EXPECT_EQ(extend_host_file(g, 0, sectors, &Recorder::routine, cancel.context()), VE_CANCELLED);
}

}  // namespace
