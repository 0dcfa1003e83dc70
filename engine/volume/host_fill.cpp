/*
 * Fills the free space of an image with random bytes, or just reserves it. fill_host_file
 * alternates two buffers: a worker thread fills one while the calling thread writes the other, and
 * they change places after each write. extend_host_file only allocates space in steps. Both set
 * the file's end behind the last sector, and both can stop early when the progress routine
 * cancels.
 */
#include "engine/volume/host_fill.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/volume/aligned_buffer.h"
#include "engine/volume/fill_random.h"
#include "engine/volume/format_geometry.h"
#include "platform/files/host_file.h"

namespace {

constexpr uint64_t k_mb = 1024 * 1024;
constexpr uint64_t k_gb = 1024 * k_mb;
constexpr uint64_t k_fat_host_limit = 4 * k_gb;
constexpr unsigned k_writes_between_pauses = 51;

using clock_type = std::chrono::steady_clock;

// Runs one job at a time on a thread of its own, so that the next buffer of random bytes
// is made while the current one is written. Without a thread the jobs run at once.
class C_BACKGROUND_JOB {
public:
    // A failed thread start leaves thread_ not joinable, which start() and the destructor test.
    C_BACKGROUND_JOB() {
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
        }
    }
    ~C_BACKGROUND_JOB() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // There is one job slot and one result, so the job before must have been waited for. Run
    // inline, the job never sets busy_, and wait() returns its result at once.
    void start(std::function<bool()> job) {
        if (!thread_.joinable()) {
            result_ = job();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = std::move(job);
        busy_ = true;
        wake_.notify_all();
    }
    // Waits for the job started last; its result.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !busy_; });
        return result_;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || (busy_ && job_); });
            // Tested before a job is taken, so quitting drops one not yet begun, while a running
            // one is finished before the join returns.
            if (quit_) return;
            std::function<bool()> job = std::move(job_);
            job_ = nullptr;
            // The job runs unlocked, so the other thread can enter wait() or set quit_ meanwhile.
            lock.unlock();
            const bool result = job();
            lock.lock();
            result_ = result;
            busy_ = false;
            done_.notify_all();
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::function<bool()> job_;
    // busy_ is cleared only after result_ is stored, under the same lock, so a waiter that sees it
    // false reads the finished job's result.
    bool busy_ = false, quit_ = false, result_ = true;
};

uint64_t elapsed_ms(clock_type::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

}  // namespace

int fill_minutes_left(uint64_t total, uint64_t done, uint64_t ms) {
    uint64_t minutes;
    // Testing done first also keeps a zero total or zero done out of the divisions.
    if (done == 0 || (ms < 30000 && done * 100 / total < 1)) {
        minutes = total * SECTOR_SIZE / 1024000000;
    } else {
        // With a quarter done after 60000 ms, 180000 ms are left, so 3 minutes; parts of a minute
        // round up.
        const long double left_ms = static_cast<long double>(ms) * (total - done) / done;
        minutes = static_cast<uint64_t>(std::ceil(left_ms / 60000));
    }
    // The upper bound keeps the minutes below the codes that mean a running NTFS format.
    return static_cast<int>(std::clamp<uint64_t>(minutes, 1, PROGRESS_NTFS_RUNNING - 1));
}

VOLUME_ERROR host_write_error(int error, uint64_t position) {
    // A FAT host refuses a file of 4 GB: that is the volume's size, not the disk's fault.
    if (error == EFBIG) return VE_DISK_TOO_LARGE;
    // Position is where the failed write began. A batch is at most 256 KB, so a write that runs
    // into the 4 GB limit begins within the last megabyte below it.
    if (position >= k_fat_host_limit - k_mb && position < k_fat_host_limit) return VE_DISK_TOO_LARGE;
    return VE_DISK_ERROR;
}

VOLUME_ERROR fill_host_file(HostFile& file, uint64_t offset, uint64_t sectors, PROGRESS_ROUTINE routine,
                            uintptr_t context) {
    // Two buffers: one is written while the other is filled.
    C_ALIGNED_BUFFER buffers[2];
    static constexpr size_t k_sizes[] = {512 * SECTOR_SIZE, 64 * SECTOR_SIZE};
    // The second buffer takes the size the first one got, as both must hold a full batch.
    if (!buffers[0].allocate_first(k_sizes) || !buffers[1].allocate(buffers[0].size())) return VE_OUT_OF_MEMORY;
    C_FILL_RANDOM random;
    if (!random.ready()) return VE_FAILED;

    C_PROGRESS progress(routine, context);
    const auto start = clock_type::now();
    const uint64_t batch = buffers[0].size() / SECTOR_SIZE;
    // Declared after the buffers and the generator, so it is destroyed first and its thread has
    // ended before they go.
    C_BACKGROUND_JOB ahead;
    const auto prepare = [&](uint64_t from, int which) {
        const size_t bytes = static_cast<size_t>(std::min(sectors - from, batch) * SECTOR_SIZE);
        uint8_t* data = buffers[which].data();
        ahead.start([&random, data, bytes] { return random.fill(data, bytes); });
    };
    uint64_t done = 0;
    uint64_t position = offset;
    unsigned writes = 0;
    int current = 0;
    if (sectors > 0) prepare(0, current);
    while (done < sectors) {
        const uint64_t count = std::min(sectors - done, batch);
        const size_t bytes = static_cast<size_t>(count * SECTOR_SIZE);
        if (!ahead.wait()) return VE_FAILED;
        // The next batch goes into the other buffer before this write starts, so the two overlap
        // in time. The last batch starts no job.
        if (done + count < sectors) prepare(done + count, 1 - current);
        if (const int e = file.write_at(position, buffers[current].data(), bytes)) {
            ahead.wait();
            return host_write_error(e, position);
        }
        current = 1 - current;
        position += bytes;
        done += count;
        if (++writes % k_writes_between_pauses == 0) {
            if (const int e = file.set_size(position)) {
                ahead.wait();
                return host_write_error(e, position);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (progress.has_routine() &&
            !progress.report_throttled(static_cast<int>(done * 100 / sectors),
                                       fill_minutes_left(sectors, done, elapsed_ms(start)))) {
            ahead.wait();
            return VE_CANCELLED;
        }
    }
    // Also reached with no sectors at all, when the file is set to end at offset.
    if (const int e = file.set_size(position)) return host_write_error(e, position);
    // Not throttled, so the final report always reaches the routine; a cancel here still counts,
    // although everything is written.
    if (!progress.report(100, PROGRESS_WORK_DONE)) return VE_CANCELLED;
    return VE_SUCCESS;
}

VOLUME_ERROR extend_host_file(HostFile& file, uint64_t offset, uint64_t sectors, PROGRESS_ROUTINE routine,
                              uintptr_t context) {
    C_PROGRESS progress(routine, context);
    const uint64_t total = sectors * SECTOR_SIZE;
    const uint64_t end = offset + total;
    uint64_t position = offset;
    while (position < end) {
        const uint64_t step = std::min(k_gb, end - position);
        if (const int e = file.allocate(position, step)) {
            const uint64_t reached = position + step;
            // The end of the failed step decides, not its start: at offset 512, failing the third
            // gigabyte reaches 3 GB + 512 and counts as too large.
            return (e == EFBIG || reached > 3 * k_gb) ? VE_DISK_TOO_LARGE : VE_DISK_ERROR;
        }
        position += step;
        // The last step sends no report, so success never shows 100 percent here.
        if (position < end) {
            if (!progress.report(static_cast<int>((position - offset) * 100 / total), PROGRESS_BUSY))
                return VE_CANCELLED;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (const int e = file.set_size(end)) return (e == EFBIG || end > 3 * k_gb) ? VE_DISK_TOO_LARGE : VE_DISK_ERROR;
    return VE_SUCCESS;
}
