#include "drivers/nt/unit_fat_device.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "drivers/common/wake_semaphore.h"
#include "drivers/nt/unit_worker.h"
#include "drivers/nt/vdisk_unit.h"
#include "drivers/nt/worker_support.h"

namespace {

// A request's length is a 32-bit count; larger transfers go as several requests.
constexpr size_t LARGEST_REQUEST = size_t{16} << 20;

}  // namespace

C_UNIT_FAT_DEVICE::C_UNIT_FAT_DEVICE(C_VDISK_UNIT& unit)
    : unit_(unit), generation_(unit.mount_generation()), size_(unit.disk_size()) {}

int C_UNIT_FAT_DEVICE::transfer(bool write, uint64_t offset, size_t length, uint8_t* buffer) {
    if (offset > size_ || length > size_ - offset) return -EIO;
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(length - done, LARGEST_REQUEST);
        const uint32_t status = unit_.transfer(write, offset + done, buffer + done, static_cast<uint32_t>(n), generation_);
        if (status != STATUS_SUCCESS) return -unit_status_errno(status);
        done += n;
    }
    return 0;
}

int C_UNIT_FAT_DEVICE::read(uint64_t offset, size_t length, void* buffer) {
    return transfer(false, offset, length, static_cast<uint8_t*>(buffer));
}

int C_UNIT_FAT_DEVICE::write(uint64_t offset, size_t length, const void* buffer) {
    // The worker copies what it writes into buffers of its own; the caller's stay as they are.
    return transfer(true, offset, length, static_cast<uint8_t*>(const_cast<void*>(buffer)));
}

namespace {

// The runs of one write_runs still with the worker; the last one answered wakes the caller.
struct S_RUNS_LEFT {
    std::atomic<size_t> left{1};  // the caller's own count until every run is queued
    C_WAKE_SEMAPHORE done{0};
};

void run_written(VDISK_REQUEST* request, const uint8_t*) {
    auto* left = static_cast<S_RUNS_LEFT*>(request->context);
    if (left->left.fetch_sub(1) == 1) left->done.release();
}

}  // namespace

int C_UNIT_FAT_DEVICE::write_runs(S_FAT_RUN* runs, size_t count) {
    std::unique_ptr<VDISK_REQUEST[]> requests(new (std::nothrow) VDISK_REQUEST[count]);
    if (!requests) return C_FAT_DEVICE::write_runs(runs, count);
    S_RUNS_LEFT left;
    for (size_t i = 0; i < count; ++i) {
        S_FAT_RUN& run = runs[i];
        run.result = -EIO;
        if (run.offset > size_ || run.length > size_ - run.offset) continue;
        if (run.length > LARGEST_REQUEST) {
            run.result = write(run.offset, run.length, run.data);
            continue;
        }
        VDISK_REQUEST& r = requests[i];
        r.write = true;
        r.offset = run.offset;
        r.length = static_cast<uint32_t>(run.length);
        r.buffer = static_cast<uint8_t*>(const_cast<void*>(run.data));
        r.generation = generation_;
        r.complete = run_written;
        r.context = &left;
        left.left.fetch_add(1);
        const uint32_t status = unit_.submit(&r);
        if (status != STATUS_PENDING) {
            left.left.fetch_sub(1);
            run.result = -unit_status_errno(status);
            r.complete = nullptr;  // not queued: its status is the answer
        }
    }
    if (left.left.fetch_sub(1) != 1) vdisk_worker::acquire_soon(left.done);
    int first = 0;
    for (size_t i = 0; i < count; ++i) {
        if (requests[i].complete) runs[i].result = -unit_status_errno(requests[i].status);
        if (runs[i].result != 0 && first == 0) first = runs[i].result;
    }
    return first;
}

int C_UNIT_FAT_DEVICE::flush() {
    if (unit_.mount_generation() != generation_) return -ENODEV;
    return -unit_status_errno(unit_.flush());
}
