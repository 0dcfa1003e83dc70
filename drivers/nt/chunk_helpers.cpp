// The helper threads' jobs: chunks to decrypt, chunks to encrypt and send to the host,
// spans read ahead to submit and to take in.
#include "drivers/nt/chunk_helpers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drivers/nt/worker_support.h"

using namespace vdisk_worker;

// Ends any earlier set of threads first, so it can be called again with other keys. Only the
// address of the keys is kept: they must live until stop has returned.
bool C_CHUNK_HELPERS::start(C_VOLUME_KEYS& keys, unsigned threads) {
    stop();
    keys_ = &keys;
    stopping_ = false;
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        // A thread that could not be created throws; those already running are joined, so a false
        // return leaves none behind.
        stop();
        return false;
    }
    return true;
}

// Jobs still queued are carried out, not dropped, because a helper leaves only once the queue is
// empty. The keys pointer is therefore cleared after the joins.
void C_CHUNK_HELPERS::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    keys_ = nullptr;
}

// Counts the job under the same lock that queues it, so no helper can finish it before it is
// counted. A job with a span counts there, any other in pending_; run takes it off the same count.
void C_CHUNK_HELPERS::post_job(const JOB& job) {
    {
        std::lock_guard<std::mutex> g(lock_);
        jobs_.push_back(job);
        if (job.span)
            ++job.span->reaping;
        else
            ++pending_;
    }
    work_.notify_one();
}

void C_CHUNK_HELPERS::post(uint8_t* slot, uint8_t* destination, size_t bytes, uint32_t first_sector) {
    JOB job{KIND::DECRYPT};
    job.slot = slot;
    job.destination = destination;
    job.bytes = bytes;
    job.first_sector = first_sector;
    post_job(job);
}

// Returns before the work is done: source, slot, block and submitted must stay valid until
// wait_idle returns, and *submitted means nothing earlier.
void C_CHUNK_HELPERS::post_write(const uint8_t* source, uint8_t* slot, size_t bytes, uint32_t first_sector,
                                 unsigned long context, iocb* block, bool* submitted) {
    JOB job{KIND::WRITE};
    job.source = source;
    job.slot = slot;
    job.bytes = bytes;
    job.first_sector = first_sector;
    job.context = context;
    job.block = block;
    job.submitted = submitted;
    post_job(job);
}

void C_CHUNK_HELPERS::post_start(VDISK_AHEAD_SPAN* span, iocb** blocks, size_t count) {
    JOB job{KIND::START};
    job.span = span;
    job.blocks = blocks;
    job.count = count;
    post_job(job);
}

void C_CHUNK_HELPERS::post_reap(VDISK_AHEAD_SPAN* span) {
    JOB job{KIND::REAP};
    job.span = span;
    post_job(job);
}

// Submits what the kernel takes of the span; each read submitted gets its reap, counted
// before the start itself ends, so the span's count never drops to zero in between.
void C_CHUNK_HELPERS::start_span(const JOB& job) {
    // What the kernel did not take reads as failed.
    const size_t submitted = submit_blocks(job.span->context, job.blocks, job.count);
    // With two reads taken, the count goes from 1 for the start to 3, then to 2 when the start
    // ends, and the two reaps bring it to 0.
    for (size_t i = 0; i < submitted; ++i) post_reap(job.span);
}

// Also covers the decrypt jobs a reap posts, as they count on the same span. The span may be
// reused or freed only after this.
void C_CHUNK_HELPERS::wait_reaped(VDISK_AHEAD_SPAN* span) {
    std::unique_lock<std::mutex> g(lock_);
    idle_.wait(g, [&] { return span->reaping == 0; });
}

// The span's one host read: once it is in, its chunks are decrypted in place side by
// side, this helper taking the first and posting the rest under the span's count.
void C_CHUNK_HELPERS::reap(VDISK_AHEAD_SPAN& span) {
    io_event event{};
    long got;
    do {
        got = ::syscall(SYS_io_getevents, span.context, 1, 1, &event, nullptr);
    } while (got < 0 && errno == EINTR);
    // Without an event it is unknown whether the read is still under way, so the span is marked
    // lost. The count still drops in run, and the waiter wakes.
    if (got != 1) {
        std::lock_guard<std::mutex> g(lock_);
        span.lost = true;
        return;
    }
    if (event.res != static_cast<long long>(span.length)) return;  // the chunks stay failed
    // Rounded up for a short last chunk: a length of 160 KiB in chunks of 64 KiB gives 3, the last
    // one 32 KiB.
    const size_t chunks = (span.length + span.chunk - 1) / span.chunk;
    for (size_t i = 0; i < chunks; ++i) {
        const size_t n = std::min(span.chunk, span.length - i * span.chunk);
        span.results[i] = static_cast<long>(n);
        if (i == 0) continue;
        JOB job{KIND::DECRYPT};
        job.slot = span.base + i * span.chunk;
        job.bytes = n;
        // Each chunk needs its own disk sector for the cipher: with chunks of 128 sectors and a
        // span starting at 1000, the second starts at 1128 and the third at 1256.
        job.first_sector = span.first_sector + static_cast<uint32_t>(i * span.chunk / SECTOR);
        job.span = &span;
        post_job(job);
    }
    // Done last, so the other helpers are already busy with the rest. This reap is still counted
    // meanwhile, which keeps wait_reaped from returning early.
    keys_->crypt_sectors(false, span.base, std::min(span.chunk, span.length) / SECTOR, span.first_sector);
}

void C_CHUNK_HELPERS::wait_idle() {
    std::unique_lock<std::mutex> g(lock_);
    idle_.wait(g, [&] { return pending_ == 0; });
}

// Posts one job per thread, and the latch holds each helper in its job until all have one, so none
// can take two and leave another's stack unwiped. The latch lives on this stack, hence the wait
// before returning.
void C_CHUNK_HELPERS::wipe_stacks() {
    if (threads_.empty()) return;
    std::latch all_wiped(static_cast<std::ptrdiff_t>(threads_.size()));
    for (size_t i = 0; i < threads_.size(); ++i) {
        JOB job{KIND::WIPE};
        job.all_wiped = &all_wiped;
        post_job(job);
    }
    wait_idle();
}

void C_CHUNK_HELPERS::run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        work_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
        // Empty here means stopping_ is set; with jobs left the loop goes on.
        if (jobs_.empty()) return;
        const JOB job = jobs_.front();
        jobs_.pop_front();
        g.unlock();
        switch (job.kind) {
        case KIND::DECRYPT:
            keys_->crypt_sectors(false, job.slot, job.bytes / SECTOR, job.first_sector);
            if (job.destination) std::memcpy(job.destination, job.slot, job.bytes);  // none: in place
            break;
        case KIND::WRITE: {
            // Encrypts a copy in the slot, so the caller's source stays plain.
            std::memcpy(job.slot, job.source, job.bytes);
            keys_->crypt_sectors(true, job.slot, job.bytes / SECTOR, job.first_sector);
            iocb* block = job.block;
            long n;
            do {
                n = ::syscall(SYS_io_submit, job.context, 1, &block);
            } while (n < 0 && errno == EINTR);
            *job.submitted = n == 1;
            break;
        }
        case KIND::START:
            start_span(job);
            break;
        case KIND::REAP:
            reap(*job.span);
            break;
        case KIND::WIPE:
            wipe_stack();
            job.all_wiped->arrive_and_wait();
            break;
        }
        g.lock();
        // Counted down under the lock and as the last use of the job's span, which its waiter may
        // free once the count is 0. Both kinds of waiter share idle_, so all are woken and check
        // their own count.
        size_t& count = job.span ? job.span->reaping : pending_;
        if (--count == 0) idle_.notify_all();
    }
}
