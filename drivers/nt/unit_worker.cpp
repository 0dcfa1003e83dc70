// The worker thread and the hand-over to it: requests queued and commands put in the
// mailbox by the unit, the loop that serves them in arrival order, and reads or writes
// queued back to back served together.
#include "drivers/nt/unit_worker.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drivers/nt/worker_support.h"

using namespace vdisk_worker;

void VDISK_REQUEST::wait() { acquire_soon(done); }

C_VDISK_WORKER::C_VDISK_WORKER() = default;

C_VDISK_WORKER::~C_VDISK_WORKER() {
    stop();
    close_host();
}

bool C_VDISK_WORKER::start() {
    if (thread_.joinable()) return true;
    {
        std::lock_guard<std::mutex> g(lock_);
        serving_ = true;
    }
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (...) {
        std::lock_guard<std::mutex> g(lock_);
        serving_ = false;
        return false;
    }
    return true;
}

void C_VDISK_WORKER::stop() {
    if (!thread_.joinable()) return;
    send_command(VDISK_CMD_END, nullptr, 0);
    thread_.join();
}

bool C_VDISK_WORKER::queue(VDISK_REQUEST* request) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!serving_) return false;
        queue_.push_back(request);
        if (request->write) ++blocking_;
    }
    request_sem_.release();
    return true;
}

uint32_t C_VDISK_WORKER::send_command(VDISK_WORKER_CMD command, const void* argument, size_t length) {
    std::lock_guard<std::mutex> sender(mailbox_);
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!serving_) return STATUS_NO_SUCH_DEVICE;
        command_ = command;
        argument_ = argument;
        argument_length_ = length;
        status_ = STATUS_PENDING;
        ++blocking_;
    }
    request_sem_.release();
    do {
        done_sem_.acquire();
    } while (status_.load() == STATUS_PENDING);
    return status_.load();
}

void C_VDISK_WORKER::loop() {
    keys_.wipe();
    for (;;) {
        acquire_soon(request_sem_);
        VDISK_REQUEST* request = nullptr;
        VDISK_WORKER_CMD command = VDISK_CMD_NONE;
        const void* argument = nullptr;
        size_t length = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!queue_.empty()) {
                request = queue_.front();
                queue_.pop_front();
            } else {
                command = command_;
                argument = argument_;
                length = argument_length_;
                // Every request queued before the end has been served; none is taken after.
                if (command == VDISK_CMD_END) serving_ = false;
            }
        }
        if (request) {
            if (batchable(*request))
                serve_reads(request);
            else if (write_batchable(*request))
                serve_writes(request);
            else
                serve(request);
            continue;
        }
        const uint32_t status = run_command(command, argument, length);
        // The barrier of a lock: what the transfers left on the stacks of this thread and
        // the helpers goes too, before the lock answers.
        if (command == VDISK_CMD_NOOP && refuse_ && refuse_->load()) {
            wipe_buffers();
            wipe_stack();
            helpers_.wipe_stacks();
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            command_ = VDISK_CMD_NONE;
            --blocking_;
        }
        status_ = status;
        done_sem_.release();
        if (command == VDISK_CMD_END) {
            keys_.wipe();
            // The thread's stack outlives it in the thread library's cache: what the
            // transfers left there goes first.
            wipe_stack();
            return;
        }
    }
}

void C_VDISK_WORKER::serve(VDISK_REQUEST* request) {
    uint32_t status;
    const uint8_t* data = request->buffer;
    const bool writes = request->write;
    if (writes) wait_direct_reads();
    if (ahead_count_ && !read_ahead_matches(*request)) drop_read_ahead();
    if (host_fd_ < 0 || !transfer_ || (refuse_ && refuse_->load())) {
        status = STATUS_NO_MEDIA_IN_DEVICE;
    } else if (!request->buffer && (request->write || !request->complete)) {
        status = STATUS_UNSUCCESSFUL;
    } else if (request->write) {
        status = write(request->offset, request->buffer, request->length);
    } else {
        status = read(request->buffer, request->length, request->offset, &data);
    }
    if (writes) {
        // Done with the host: reads admitted from now on may see it from their own threads.
        std::lock_guard<std::mutex> g(lock_);
        --blocking_;
    }
    finish(request, status, data);
    start_deferred_read_ahead();
}

void C_VDISK_WORKER::finish(VDISK_REQUEST* request, uint32_t status, const uint8_t* data) {
    request->status = status;
    if (request->complete)
        request->complete(request, status == STATUS_SUCCESS ? data : nullptr);
    else
        request->done.release();
}

// A read that fits one transfer buffer and that read-ahead does not hold: it may share the
// host with the reads queued right after it. Buffered kernel I/O reads inside the
// submission, one request after the other: such reads are served one at a time.
bool C_VDISK_WORKER::batchable(const VDISK_REQUEST& request) const {
    return aio_ && slots_ > 1 && !buffered_reads() && !request.write && request.length >= SECTOR && request.length <= transfer_size_ &&
           (request.buffer || request.complete) && !read_ahead_matches(request);
}

// Serves a read and the reads queued directly behind it at once, each in a transfer buffer
// of its own, all of them with the host together. Only reads join, and only up to the
// first request that is not one, so every write is served after what came before it and
// before what comes after it, as one at a time would; reads do not change the disk, so
// the order among them is free, and each is answered as soon as its data is in.
void C_VDISK_WORKER::serve_reads(VDISK_REQUEST* first) {
    VDISK_REQUEST* batch[VDISK_TRANSFER_SLOTS] = {first};
    size_t count = 1;
    {
        std::lock_guard<std::mutex> g(lock_);
        while (count < slots_ && !queue_.empty() && batchable(*queue_.front())) {
            batch[count++] = queue_.front();
            queue_.pop_front();
        }
    }
    // Each request queued releases the semaphore once; those taken here are counted off,
    // so the loop never wakes for a request that is already served.
    for (size_t k = 1; k < count; ++k) acquire_soon(request_sem_);
    if (count == 1 || host_fd_ < 0 || !transfer_ || (refuse_ && refuse_->load())) {
        for (size_t k = 0; k < count; ++k) serve(batch[k]);
        return;
    }
    drop_read_ahead();
    last_read_end_ = ~uint64_t{0};
    iocb blocks[VDISK_TRANSFER_SLOTS];
    iocb* list[VDISK_TRANSFER_SLOTS];
    size_t bytes[VDISK_TRANSFER_SLOTS];
    for (size_t k = 0; k < count; ++k) {
        const VDISK_REQUEST& r = *batch[k];
        bytes[k] = r.length - r.length % SECTOR;
        const uint64_t host = r.offset + data_offset_;
        if (host_io_observer) host_io_observer(false, host, bytes[k], static_cast<uint32_t>(r.offset / SECTOR));
        prepare_block(blocks[k], false, read_fd_, transfer_ + k * transfer_size_, bytes[k], host, k);
        list[k] = &blocks[k];
    }
    const size_t submitted = submit_blocks(aio_, list, count);
    const bool reaped = reap_events(aio_, submitted, [&](const io_event& event) {
        const size_t k = static_cast<size_t>(event.data);
        VDISK_REQUEST* r = batch[k];
        batch[k] = nullptr;
        if (event.res != static_cast<long long>(bytes[k])) {
            finish(r, STATUS_IO_DEVICE_ERROR, nullptr);
            return;
        }
        uint8_t* slot = transfer_ + k * transfer_size_;
        keys_.crypt_sectors(false, slot, bytes[k] / SECTOR, static_cast<uint32_t>(r->offset / SECTOR));
        if (r->buffer) std::memcpy(r->buffer, slot, bytes[k]);
        finish(r, STATUS_SUCCESS, r->buffer ? r->buffer : slot);
    });
    if (!reaped) {
        // The context is unusable: nothing more can be waited for, and the buffers the
        // host may still fill are not used again.
        for (size_t k = 0; k < count; ++k)
            if (batch[k]) finish(batch[k], STATUS_IO_DEVICE_ERROR, nullptr);
        return;
    }
    // What the kernel did not take is served one at a time; every buffer is free again.
    for (size_t k = submitted; k < count; ++k) serve(batch[k]);
}

// Whether the host file holds written data all along a range. A write into space it has
// not written yet (a sparse or preallocated volume) is completed by the host file
// system's own workers, which first turn the space into data when the write was sent
// alongside others; on busy processors those workers wait their turn, and such writes
// sent together took longer than one after the other.
bool C_VDISK_WORKER::host_written(uint64_t host, size_t bytes) const {
    const off_t hole = ::lseek(host_fd_, static_cast<off_t>(host), SEEK_HOLE);
    return hole >= 0 && static_cast<uint64_t>(hole) >= host + bytes;
}

// A write that fits one transfer buffer: it may go to the host together with the writes
// queued right after it.
bool C_VDISK_WORKER::write_batchable(const VDISK_REQUEST& request) const {
    return aio_ && slots_ > 1 && request.write && request.buffer && request.length >= SECTOR &&
           request.length <= transfer_size_;
}

// Serves a write and the writes queued directly behind it at once, each encrypted into a
// transfer buffer of its own, all of them with the host together: a disk takes several
// small writes in flight far faster than one after the other. Only writes join, up to the
// first request that is not one or that overlaps a write already taken (two writes of one
// sector in flight at once could land in either order); writes that share no sector leave
// the same disk whichever lands first, so the batch ends as one at a time would, and
// everything queued after it is served after every write of it.
void C_VDISK_WORKER::serve_writes(VDISK_REQUEST* first) {
    VDISK_REQUEST* batch[VDISK_TRANSFER_SLOTS] = {first};
    size_t count = 1;
    const auto overlaps = [&](const VDISK_REQUEST& r) {
        for (size_t k = 0; k < count; ++k)
            if (r.offset < batch[k]->offset + batch[k]->length && batch[k]->offset < r.offset + r.length) return true;
        return false;
    };
    {
        std::lock_guard<std::mutex> g(lock_);
        while (count < slots_ && !queue_.empty() && write_batchable(*queue_.front()) && !overlaps(*queue_.front())) {
            batch[count++] = queue_.front();
            queue_.pop_front();
        }
    }
    for (size_t k = 1; k < count; ++k) acquire_soon(request_sem_);
    bool together = count > 1 && host_fd_ >= 0 && transfer_ && !(refuse_ && refuse_->load());
    for (size_t k = 0; together && k < count; ++k)
        together = host_written(batch[k]->offset + data_offset_, batch[k]->length);
    if (!together) {
        for (size_t k = 0; k < count; ++k) serve(batch[k]);
        return;
    }
    wait_direct_reads();
    drop_read_ahead();
    host_dirty_ = true;
    // Each write answered counts off the writes that keep reads from requesting threads.
    const auto answer = [&](size_t k, uint32_t status) {
        VDISK_REQUEST* r = batch[k];
        batch[k] = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            --blocking_;
        }
        finish(r, status, r->buffer);
    };
    iocb blocks[VDISK_TRANSFER_SLOTS];
    iocb* list[VDISK_TRANSFER_SLOTS];
    size_t listed = 0;
    for (size_t k = 0; k < count; ++k) {
        const VDISK_REQUEST& r = *batch[k];
        const uint64_t host = r.offset + data_offset_;
        if (host < VDISK_WRITE_FLOOR) {
            answer(k, STATUS_DISK_OPERATION_FAILED);
            continue;
        }
        const size_t bytes = r.length - r.length % SECTOR;
        uint8_t* slot = transfer_ + k * transfer_size_;
        std::memcpy(slot, r.buffer, bytes);
        keys_.crypt_sectors(true, slot, bytes / SECTOR, static_cast<uint32_t>(r.offset / SECTOR));
        if (host_io_observer) host_io_observer(true, host, bytes, static_cast<uint32_t>(r.offset / SECTOR));
        prepare_block(blocks[k], true, host_fd_, slot, bytes, host, k);
        list[listed++] = &blocks[k];
    }
    const size_t submitted = submit_blocks(aio_, list, listed);
    const bool reaped = reap_events(aio_, submitted, [&](const io_event& event) {
        const size_t k = static_cast<size_t>(event.data);
        answer(k, event.res == static_cast<long long>(blocks[k].aio_nbytes) ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR);
    });
    if (!reaped) {
        // The context is unusable: nothing more can be waited for.
        for (size_t k = 0; k < count; ++k)
            if (batch[k]) answer(k, STATUS_IO_DEVICE_ERROR);
        return;
    }
    // What the kernel did not take is written one at a time, in queue order; every buffer
    // is free again, and none of these shares a sector with a write already done.
    for (size_t i = submitted; i < listed; ++i) {
        const size_t k = static_cast<size_t>(list[i]->aio_data);
        VDISK_REQUEST* r = batch[k];
        batch[k] = nullptr;
        serve(r);
    }
}
