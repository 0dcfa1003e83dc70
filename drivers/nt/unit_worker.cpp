#include "drivers/nt/unit_worker.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "engine/driver/mount_records.h"

namespace {

#if defined(__x86_64__)
__attribute__((target("avx512f"), noinline)) void clear_upper_vector_registers() {
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
        :
        :
        : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
          "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#endif

// Zeroes the vector registers. Copies and ciphers leave sector data in them, and the
// dynamic linker saves all of them on the stack when it binds a function at its first
// call, as a thread's end does after the last wipe of its stack.
__attribute__((noinline)) void clear_vector_registers() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) clear_upper_vector_registers();
    if (__builtin_cpu_supports("avx")) {
        asm volatile("vzeroall"
                     :
                     :
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                       "xmm12", "xmm13", "xmm14", "xmm15");
        return;
    }
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15");
#endif
}

// Overwrites the stack below the caller: sector routines keep blocks of plaintext in
// locals that nothing else would overwrite before the next request. The registers go
// first, so nothing that saves them later puts plaintext back.
__attribute__((noinline)) void wipe_stack() {
    clear_vector_registers();
    uint8_t area[64 * 1024];
    OPENSSL_cleanse(area, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

// The same for a requesting thread after a read it decrypted: one sector routine's
// locals, far less than a worker's many transfers leave.
__attribute__((noinline)) void wipe_small_stack() {
    clear_vector_registers();
    uint8_t area[16 * 1024];
    OPENSSL_cleanse(area, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

constexpr size_t SECTOR = 512;

// A requesting thread's own buffer for the reads it serves itself, aligned for unbuffered
// I/O; what it held is wiped after every read, and the buffer is freed with the thread.
struct DIRECT_BUFFER {
    uint8_t* data = static_cast<uint8_t*>(std::aligned_alloc(4096, VDISK_DIRECT_READ_LIMIT));
    ~DIRECT_BUFFER() { std::free(data); }
};

// Whole-length positional I/O; a short transfer at the end of the file is a failure,
// since the image must lie inside the host file.
bool host_transfer(int fd, bool write, uint8_t* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write ? ::pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset + done))
                                : ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Polls of a hand-over before the waiter sleeps in the kernel: a few microseconds at most,
// counted rather than timed, so a waiter never reads the clock in a loop and a busy
// processor loses next to nothing to it.
constexpr int HANDOVER_POLLS = 64;

inline void relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Acquires a semaphore, polling it a bounded number of times before sleeping on it.
template <typename SEMAPHORE>
void acquire_soon(SEMAPHORE& s) {
    for (int i = 0; i < HANDOVER_POLLS; ++i) {
        if (s.try_acquire()) return;
        relax();
    }
    s.acquire();
}

// The completion ring the kernel maps at a kernel I/O context's address: events wait
// between head and tail, so a completion can be seen without a system call.
struct AIO_RING {
    unsigned id;
    unsigned nr;
    unsigned head;
    unsigned tail;
    unsigned magic;
};
constexpr unsigned AIO_RING_MAGIC = 0xa10a10a1;

bool events_waiting(unsigned long context) {
    const auto* ring = reinterpret_cast<const AIO_RING*>(context);
    if (ring->magic != AIO_RING_MAGIC) return true;  // unknown layout: ask the kernel
    return __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE) != __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
}

// io_getevents that first watches the completion ring a bounded number of times: a host
// transfer often completes within the time it takes to put a sleeping thread back on a
// processor. The watching makes no system call and reads no clock; then the thread
// sleeps in the kernel until min_nr events are in.
long get_events_soon(unsigned long context, long min_nr, long max_nr, io_event* events) {
    for (int i = 0; i < HANDOVER_POLLS && !events_waiting(context); ++i) relax();
    return ::syscall(SYS_io_getevents, context, min_nr, max_nr, events, nullptr);
}

// One host transfer of a kernel I/O context; data comes back with its completion.
void prepare_block(iocb& cb, bool write, int fd, uint8_t* buffer, size_t bytes, uint64_t host_offset, uint64_t data) {
    std::memset(&cb, 0, sizeof cb);
    cb.aio_data = data;
    cb.aio_lio_opcode = write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
    cb.aio_fildes = static_cast<uint32_t>(fd);
    cb.aio_buf = reinterpret_cast<uintptr_t>(buffer);
    cb.aio_nbytes = bytes;
    cb.aio_offset = static_cast<int64_t>(host_offset);
}

}  // namespace

void VDISK_REQUEST::wait() { acquire_soon(done); }

bool C_CHUNK_HELPERS::start(C_VOLUME_KEYS& keys, unsigned threads) {
    stop();
    keys_ = &keys;
    stopping_ = false;
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        stop();
        return false;
    }
    return true;
}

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
    size_t submitted = 0;
    while (submitted < job.count) {
        const long n = ::syscall(SYS_io_submit, job.span->context, static_cast<long>(job.count - submitted),
                                 job.blocks + submitted);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the rest reads as failed
        submitted += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < submitted; ++i) post_reap(job.span);
}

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
    if (got != 1) {
        std::lock_guard<std::mutex> g(lock_);
        span.lost = true;
        return;
    }
    if (event.res != static_cast<long long>(span.length)) return;  // the chunks stay failed
    const size_t chunks = (span.length + span.chunk - 1) / span.chunk;
    for (size_t i = 0; i < chunks; ++i) {
        const size_t n = std::min(span.chunk, span.length - i * span.chunk);
        span.results[i] = static_cast<long>(n);
        if (i == 0) continue;
        JOB job{KIND::DECRYPT};
        job.slot = span.base + i * span.chunk;
        job.bytes = n;
        job.first_sector = span.first_sector + static_cast<uint32_t>(i * span.chunk / SECTOR);
        job.span = &span;
        post_job(job);
    }
    keys_->crypt_sectors(false, span.base, std::min(span.chunk, span.length) / SECTOR, span.first_sector);
}

void C_CHUNK_HELPERS::wait_idle() {
    std::unique_lock<std::mutex> g(lock_);
    idle_.wait(g, [&] { return pending_ == 0; });
}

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
        size_t& count = job.span ? job.span->reaping : pending_;
        if (--count == 0) idle_.notify_all();
    }
}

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
// host with the reads queued right after it.
bool C_VDISK_WORKER::batchable(const VDISK_REQUEST& request) const {
    return aio_ && slots_ > 1 && !request.write && request.length >= SECTOR && request.length <= transfer_size_ &&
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
        prepare_block(blocks[k], false, host_fd_, transfer_ + k * transfer_size_, bytes[k], host, k);
        list[k] = &blocks[k];
    }
    size_t submitted = 0;
    while (submitted < count) {
        const long n = ::syscall(SYS_io_submit, aio_, static_cast<long>(count - submitted), list + submitted);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        submitted += static_cast<size_t>(n);
    }
    for (size_t in_flight = submitted; in_flight > 0;) {
        io_event events[VDISK_TRANSFER_SLOTS];
        const long got = get_events_soon(aio_, 1, static_cast<long>(in_flight), events);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The context is unusable: nothing more can be waited for, and the buffers
            // the host may still fill are not used again.
            for (size_t k = 0; k < count; ++k)
                if (batch[k]) finish(batch[k], STATUS_IO_DEVICE_ERROR, nullptr);
            return;
        }
        for (long e = 0; e < got; ++e) {
            const size_t k = static_cast<size_t>(events[e].data);
            VDISK_REQUEST* r = batch[k];
            batch[k] = nullptr;
            --in_flight;
            if (events[e].res != static_cast<long long>(bytes[k])) {
                finish(r, STATUS_IO_DEVICE_ERROR, nullptr);
                continue;
            }
            uint8_t* slot = transfer_ + k * transfer_size_;
            keys_.crypt_sectors(false, slot, bytes[k] / SECTOR, static_cast<uint32_t>(r->offset / SECTOR));
            if (r->buffer) std::memcpy(r->buffer, slot, bytes[k]);
            finish(r, STATUS_SUCCESS, r->buffer ? r->buffer : slot);
        }
    }
    // What the kernel did not take is served one at a time; every buffer is free again.
    for (size_t k = submitted; k < count; ++k) serve(batch[k]);
}

uint32_t C_VDISK_WORKER::run_command(VDISK_WORKER_CMD command, const void* argument, size_t length) {
    wait_direct_reads();
    drop_read_ahead();
    switch (command) {
    case VDISK_CMD_NOOP:
    case VDISK_CMD_END:
        return sync_host();
    case VDISK_CMD_SET_KEY:
        return set_key(argument, length);
    case VDISK_CMD_OPEN_HOST:
        if (!argument || length != sizeof(VDISK_OPEN_ARGS)) return VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
        return open_host(*static_cast<const VDISK_OPEN_ARGS*>(argument));
    case VDISK_CMD_CLOSE_HOST:
        close_host();
        return STATUS_SUCCESS;
    case VDISK_CMD_WIPE_KEY:
        set_direct_ready(false);
        keys_.wipe();
        read_only_ = false;
        data_offset_ = 0;
        return STATUS_SUCCESS;
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

uint32_t C_VDISK_WORKER::set_key(const void* argument, size_t length) {
    if (!argument || length != sizeof(S_MOUNT_NT)) return VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
    set_direct_ready(false);
    const S_MOUNT_NT& record = *static_cast<const S_MOUNT_NT*>(argument);
    const uint32_t offset = record.data_offset;
    if (offset == 0 || offset % SECTOR != 0) return VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
    read_only_ = record.read_only != 0;
    data_offset_ = offset;
    if (VOLUME_ERROR e = keys_.set_key(record.encryption_type, record.key)) return VDISK_ERROR_STATUS(e);
    return STATUS_SUCCESS;
}

uint32_t C_VDISK_WORKER::open_host(const VDISK_OPEN_ARGS& args) {
    if (data_offset_ == 0 || !keys_.has_cipher()) return VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
    if (!allocate_transfer()) return VDISK_ERROR_STATUS(VE_OUT_OF_MEMORY);

    // Non-blocking open and a type check first: a FIFO or a device in place of the volume
    // file must fail the mount, not hang the worker.
    const int base = args.path.empty() || args.path[0] == '/' ? AT_FDCWD : args.base_dir;
    const int access = read_only_ ? O_RDONLY : O_RDWR;
    const int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    uint32_t status = STATUS_SUCCESS;
    int fd = ::openat(base, args.path.c_str(), flags | O_DIRECT);
    direct_io_ = fd >= 0;
    if (fd < 0 && errno == EINVAL) fd = ::openat(base, args.path.c_str(), flags);
    struct stat st {};
    if (fd < 0) {
        status = VDISK_ERROR_STATUS(errno == EACCES || errno == EPERM ? VE_SECURITY_FAILURE : VE_DISK_ERROR);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        status = VDISK_ERROR_STATUS(VE_DISK_ERROR);
    } else {
        // The volume stays shared-locked against other writers while it is mounted.
        struct flock fl {};
        fl.l_type = static_cast<short>(read_only_ ? F_RDLCK : F_WRLCK);
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0)
            // Another program holds the volume (a second open of it racing this one): the
            // file is in use, not a disk fault.
            status = VDISK_ERROR_STATUS(errno == EAGAIN || errno == EACCES ? VE_CANNOT_OPEN_FILE : VE_DISK_ERROR);
        else if (::fcntl(fd, F_SETFL, access | (direct_io_ ? O_DIRECT : 0)) != 0)
            status = VDISK_ERROR_STATUS(VE_DISK_ERROR);
    }
    if (status == STATUS_SUCCESS && direct_io_) {
        // Unbuffered I/O needs offsets the host file system can take; where the data
        // offset does not meet them, buffered write-through I/O serves instead.
        struct statx sx {};
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
            sx.stx_dio_offset_align != 0) {
            if (reinterpret_cast<uintptr_t>(transfer_) % sx.stx_dio_mem_align != 0)
                status = VDISK_ERROR_STATUS(VE_OUT_OF_MEMORY);
            else if (sx.stx_dio_offset_align > SECTOR || data_offset_ % sx.stx_dio_offset_align != 0)
                direct_io_ = ::fcntl(fd, F_SETFL, access) != 0;
        }
    }
    if (status == STATUS_SUCCESS) {
        host_fd_ = fd;
        alignas(64) uint8_t sector0[SECTOR];
        const uint8_t* data = nullptr;
        if (read(sector0, SECTOR, 0, &data) != STATUS_SUCCESS) status = VDISK_ERROR_STATUS(VE_DISK_ERROR);
        OPENSSL_cleanse(sector0, sizeof sector0);
    }
    if (status == STATUS_SUCCESS && aio_ && keys_.shared_crypt()) {
        // One helper fewer than the processors, the worker itself runs the host I/O;
        // without helpers the worker decrypts on its own.
        const unsigned cpus = std::thread::hardware_concurrency();
        const unsigned helpers = std::clamp(cpus > 1 ? cpus - 1 : 0u, 0u, VDISK_CRYPT_HELPERS);
        if (helpers > 0) helpers_.start(keys_, helpers);
    }
    if (status == STATUS_SUCCESS) set_direct_ready(keys_.concurrent_crypt());
    if (status != STATUS_SUCCESS) {
        if (fd >= 0) ::close(fd);
        host_fd_ = -1;
        close_host();
    }
    return status;
}

void C_VDISK_WORKER::wipe_buffers() {
    drop_read_ahead();
    if (transfer_) OPENSSL_cleanse(transfer_, transfer_size_ * slots_);
    if (reply_) OPENSSL_cleanse(reply_, reply_size_);
    if (ahead_ready_)
        for (AHEAD& a : ahead_) OPENSSL_cleanse(a.buffer, transfer_size_ * slots_);
}

bool C_VDISK_WORKER::allocate_transfer() {
    // Under memory pressure one smaller buffer serves rather than failing the mount.
    for (size_t size = transfer_limit_; size >= VDISK_TRANSFER_STEP && !transfer_; size -= VDISK_TRANSFER_STEP) {
        for (size_t slots = slot_limit_; slots >= 1 && !transfer_; slots = slots > 1 ? 1 : 0) {
            transfer_ = static_cast<uint8_t*>(std::aligned_alloc(4096, size * slots));
            if (transfer_) {
                transfer_size_ = size;
                slots_ = slots;
            }
        }
    }
    if (!transfer_) return false;
    if (slots_ > 1 && ::syscall(SYS_io_setup, slots_, &aio_) != 0) aio_ = 0;
    // Read-ahead is a gain only, never a reason to fail the mount.
    ahead_ready_ = aio_ != 0;
    for (AHEAD& a : ahead_) {
        if (!ahead_ready_) break;
        a.buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, transfer_size_ * slots_));
        ahead_ready_ = a.buffer && ::syscall(SYS_io_setup, slots_, &a.aio) == 0;
    }
    if (!ahead_ready_) {
        for (AHEAD& a : ahead_) {
            if (a.aio) ::syscall(SYS_io_destroy, a.aio);
            std::free(a.buffer);
            a = AHEAD{};
        }
    }
    return true;
}

// Host writes carry no O_DSYNC: each would wait for the disk on its own, and a file
// system above writes in small pieces. The barrier is what callers rely on, so every
// barrier ends with fdatasync of whatever was written since the last one.
uint32_t C_VDISK_WORKER::sync_host() {
    if (host_fd_ < 0 || !host_dirty_) return STATUS_SUCCESS;
    if (::fdatasync(host_fd_) != 0) return VDISK_ERROR_STATUS(VE_DISK_ERROR);
    host_dirty_ = false;
    return STATUS_SUCCESS;
}

void C_VDISK_WORKER::close_host() {
    set_direct_ready(false);
    drop_read_ahead();
    for (AHEAD& a : ahead_) {
        if (a.aio) ::syscall(SYS_io_destroy, a.aio);
        if (a.buffer) {
            // Buffers of a lost context stay allocated (the host may have filled them
            // late), but not with the plaintext decrypted in them before.
            OPENSSL_cleanse(a.buffer, transfer_size_ * slots_);
            if (ahead_ready_) std::free(a.buffer);
        }
        a = AHEAD{};
    }
    ahead_ready_ = false;
    ahead_head_ = 0;
    last_read_end_ = ~uint64_t{0};
    // As the worker's own: the helpers' stacks stay mapped after they end.
    helpers_.wipe_stacks();
    helpers_.stop();
    if (aio_) ::syscall(SYS_io_destroy, aio_);
    aio_ = 0;
    if (host_fd_ >= 0) {
        sync_host();
        ::close(host_fd_);
    }
    host_fd_ = -1;
    if (transfer_) {
        OPENSSL_cleanse(transfer_, transfer_size_ * slots_);
        std::free(transfer_);
    }
    transfer_ = nullptr;
    transfer_size_ = 0;
    slots_ = 0;
    if (reply_) {
        OPENSSL_cleanse(reply_, reply_size_);
        std::free(reply_);
    }
    reply_ = nullptr;
    reply_size_ = 0;
}

// Reads into destination, or with none into the worker's own buffers; data tells where
// the plaintext is.
uint32_t C_VDISK_WORKER::read(uint8_t* destination, uint32_t length, uint64_t offset, const uint8_t** data) {
    const size_t whole = length - length % SECTOR;
    uint32_t status = STATUS_SUCCESS;
    if (!take_read_ahead(destination, whole, offset, data)) {
        // One chunk stays in the transfer buffer it was decrypted in; more need room.
        uint8_t* target = destination;
        if (!target && whole > transfer_size_) target = reply_buffer(whole);
        if (!target && whole > transfer_size_)
            status = VDISK_ERROR_STATUS(VE_OUT_OF_MEMORY);
        else if (helpers_.running() && whole > transfer_size_)
            status = read_chunks_shared(target, whole, offset);
        else
            status = transfer_chunks(false, target, whole, offset);
        *data = target ? target : transfer_;
    }
    if (status != STATUS_SUCCESS) {
        last_read_end_ = ~uint64_t{0};
        return status;
    }
    // A read that continues the last one, and is large, marks a sequential reader: its
    // next request most likely continues this one by the same length.
    const bool sequential = offset == last_read_end_ && whole >= transfer_size_;
    last_read_end_ = offset + whole;
    if (sequential && ahead_count_ == 0)
        for (size_t k = 1; k <= VDISK_READ_AHEAD_SPANS; ++k)
            start_read_ahead(ahead_[(ahead_head_ + k - 1) % VDISK_READ_AHEAD_SPANS], offset + k * whole, whole);
    return STATUS_SUCCESS;
}

uint8_t* C_VDISK_WORKER::reply_buffer(size_t length) {
    if (length <= reply_size_) return reply_;
    if (reply_) {
        OPENSSL_cleanse(reply_, reply_size_);
        std::free(reply_);
    }
    reply_size_ = (length + 4095) / 4096 * 4096;
    reply_ = static_cast<uint8_t*>(std::aligned_alloc(4096, reply_size_));
    if (!reply_) reply_size_ = 0;
    return reply_;
}

uint32_t C_VDISK_WORKER::write(uint64_t offset, const uint8_t* source, uint32_t length) {
    const size_t whole = length - length % SECTOR;
    host_dirty_ = true;
    if (helpers_.running() && whole > transfer_size_) return write_chunks_shared(source, whole, offset);
    return transfer_chunks(true, const_cast<uint8_t*>(source), whole, offset);
}

// Prepares the host transfers of chunks round .. round + count - 1 of a transfer, chunk k
// of the round in transfer buffer k, and shows each to the observer.
void C_VDISK_WORKER::prepare_round(bool write, uint64_t offset, size_t length, size_t round, size_t count,
                                   iocb* blocks, iocb** list) {
    const uint64_t host = offset + data_offset_;
    for (size_t k = 0; k < count; ++k) {
        const size_t i = round + k;
        const size_t n = std::min(transfer_size_, length - i * transfer_size_);
        if (host_io_observer)
            host_io_observer(write, host + i * transfer_size_, n,
                             static_cast<uint32_t>((offset + i * transfer_size_) / SECTOR));
        prepare_block(blocks[k], write, host_fd_, transfer_ + k * transfer_size_, n, host + i * transfer_size_, i);
        list[k] = &blocks[k];
    }
}

// A write whose chunks the helpers encrypt, each into its own transfer buffer, and send
// to the host as soon as it is encrypted. Chunks go in rounds of one per transfer buffer;
// a round ends when the host has finished every chunk of it.
uint32_t C_VDISK_WORKER::write_chunks_shared(const uint8_t* data, size_t length, uint64_t offset) {
    const uint64_t host = offset + data_offset_;
    if (host < VDISK_WRITE_FLOOR) return STATUS_DISK_OPERATION_FAILED;
    const uint32_t first_sector = static_cast<uint32_t>(offset / SECTOR);
    const size_t chunks = (length + transfer_size_ - 1) / transfer_size_;
    bool failed = false;
    for (size_t round = 0; round < chunks && !failed; round += slots_) {
        const size_t count = std::min(slots_, chunks - round);
        iocb blocks[VDISK_TRANSFER_SLOTS];
        iocb* list[VDISK_TRANSFER_SLOTS];
        bool submitted[VDISK_TRANSFER_SLOTS] = {};
        prepare_round(true, offset, length, round, count, blocks, list);
        for (size_t k = 0; k < count; ++k) {
            const size_t i = round + k;
            const uint32_t sector = first_sector + static_cast<uint32_t>(i * transfer_size_ / SECTOR);
            helpers_.post_write(data + i * transfer_size_, transfer_ + k * transfer_size_, blocks[k].aio_nbytes, sector,
                                aio_, list[k], &submitted[k]);
        }
        helpers_.wait_idle();
        size_t in_flight = static_cast<size_t>(std::count(submitted, submitted + count, true));
        failed = in_flight != count;
        while (in_flight > 0) {
            io_event events[VDISK_TRANSFER_SLOTS];
            const long got = get_events_soon(aio_, 1, static_cast<long>(in_flight), events);
            if (got < 0) {
                if (errno == EINTR) continue;
                return STATUS_IO_DEVICE_ERROR;  // the context is unusable; nothing more can be waited for
            }
            for (long e = 0; e < got; ++e) {
                const size_t i = static_cast<size_t>(events[e].data);
                if (events[e].res != static_cast<long long>(std::min(transfer_size_, length - i * transfer_size_)))
                    failed = true;
            }
            in_flight -= static_cast<size_t>(got);
        }
    }
    return failed ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

// Serves a transfer in chunks of one transfer buffer each, sector numbers continuing
// from chunk to chunk. Ciphertext exists only in the transfer buffers. With a kernel I/O
// context, up to one chunk per buffer is in flight at once; chunks are still decrypted
// and copied out in order, and a failure waits for every chunk in flight before it
// returns, so no buffer is reused while the host still works on it.
uint32_t C_VDISK_WORKER::transfer_chunks(bool write, uint8_t* data, size_t length, uint64_t offset) {
    if (length == 0) return STATUS_SUCCESS;
    const uint64_t host = offset + data_offset_;
    if (write && host < VDISK_WRITE_FLOOR) return STATUS_DISK_OPERATION_FAILED;
    const uint32_t first_sector = static_cast<uint32_t>(offset / SECTOR);
    const size_t chunks = (length + transfer_size_ - 1) / transfer_size_;
    // A single written chunk goes straight to the host; a single read goes through the
    // kernel I/O context too, whose completion the worker polls for a moment before it
    // sleeps, saving the wake-up that dominates a small read's latency.
    const bool overlap = aio_ && (chunks > 1 || !write);
    const size_t depth = overlap ? std::min(slots_, chunks) : 1;
    const auto chunk_bytes = [&](size_t i) { return std::min(transfer_size_, length - i * transfer_size_); };
    const auto chunk_sector = [&](size_t i) { return first_sector + static_cast<uint32_t>(i * transfer_size_ / SECTOR); };
    const auto slot = [&](size_t i) { return transfer_ + (i % depth) * transfer_size_; };

    // Takes a chunk from the caller's side into its buffer (writes) and starts it.
    std::vector<iocb> blocks(depth);
    std::vector<long> results(chunks, 0);
    std::vector<bool> finished(chunks, false);
    bool failed = false;
    size_t submitted = 0, done = 0, in_flight = 0;
    const auto start_chunk = [&](size_t i) -> bool {
        const size_t n = chunk_bytes(i);
        if (write) {
            std::memcpy(slot(i), data + i * transfer_size_, n);
            keys_.crypt_sectors(true, slot(i), n / SECTOR, chunk_sector(i));
        }
        if (host_io_observer) host_io_observer(write, host + i * transfer_size_, n, chunk_sector(i));
        const auto now = [&] {
            const bool whole = host_transfer(host_fd_, write, slot(i), n, host + i * transfer_size_);
            results[i] = whole ? static_cast<long>(n) : -1;
            finished[i] = true;
            return true;
        };
        if (!overlap) return now();
        iocb& cb = blocks[i % depth];
        prepare_block(cb, write, host_fd_, slot(i), n, host + i * transfer_size_, i);
        iocb* list[1] = {&cb};
        if (::syscall(SYS_io_submit, aio_, 1, list) != 1) {
            // The context refused it (short of room, say): with nothing in flight the
            // chunk is served synchronously rather than failing the transfer.
            return in_flight == 0 && now();
        }
        ++in_flight;
        return true;
    };
    while (done < chunks) {
        while (!failed && submitted < chunks && submitted - done < depth) {
            if (!start_chunk(submitted)) {
                failed = true;
                break;
            }
            ++submitted;
        }
        if (failed && in_flight == 0) break;
        while (in_flight > 0 && (failed || !finished[done])) {
            io_event events[VDISK_TRANSFER_SLOTS];
            const long got = get_events_soon(aio_, 1, static_cast<long>(depth), events);
            if (got < 0) {
                if (errno == EINTR) continue;
                return STATUS_IO_DEVICE_ERROR;  // the context is unusable; nothing more can be waited for
            }
            for (long e = 0; e < got; ++e) {
                const size_t i = static_cast<size_t>(events[e].data);
                results[i] = static_cast<long>(events[e].res);
                finished[i] = true;
                --in_flight;
            }
        }
        if (failed) break;
        const size_t n = chunk_bytes(done);
        if (results[done] != static_cast<long>(n)) {
            // A short or failed chunk ends the transfer; what is in flight is drained first.
            failed = true;
            continue;
        }
        if (!write) {
            keys_.crypt_sectors(false, slot(done), n / SECTOR, chunk_sector(done));
            // Without a destination (one chunk only) the data stays where it is.
            if (data) std::memcpy(data + done * transfer_size_, slot(done), n);
        }
        ++done;
    }
    return failed ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

// A read whose chunks are decrypted by the helpers. Chunks go to the host in rounds of one
// per transfer buffer; each is handed to a helper as soon as the host has delivered it, in
// whatever order that happens, and a round ends only when every chunk of it is decrypted,
// so a buffer is never refilled while a helper still reads it.
uint32_t C_VDISK_WORKER::read_chunks_shared(uint8_t* data, size_t length, uint64_t offset) {
    const uint32_t first_sector = static_cast<uint32_t>(offset / SECTOR);
    const size_t chunks = (length + transfer_size_ - 1) / transfer_size_;
    bool failed = false;
    for (size_t round = 0; round < chunks && !failed; round += slots_) {
        const size_t count = std::min(slots_, chunks - round);
        iocb blocks[VDISK_TRANSFER_SLOTS];
        iocb* list[VDISK_TRANSFER_SLOTS];
        prepare_round(false, offset, length, round, count, blocks, list);
        size_t in_flight = 0;
        while (in_flight < count) {
            const long n = ::syscall(SYS_io_submit, aio_, static_cast<long>(count - in_flight), list + in_flight);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = true;
                break;
            }
            in_flight += static_cast<size_t>(n);
        }
        while (in_flight > 0) {
            io_event events[VDISK_TRANSFER_SLOTS];
            const long got = get_events_soon(aio_, 1, static_cast<long>(in_flight), events);
            if (got < 0) {
                if (errno == EINTR) continue;
                helpers_.wait_idle();
                return STATUS_IO_DEVICE_ERROR;  // the context is unusable; nothing more can be waited for
            }
            for (long e = 0; e < got; ++e) {
                --in_flight;
                const size_t i = static_cast<size_t>(events[e].data);
                const size_t n = std::min(transfer_size_, length - i * transfer_size_);
                if (failed || events[e].res != static_cast<long long>(n)) {
                    failed = true;
                    continue;
                }
                helpers_.post(transfer_ + (i - round) * transfer_size_, data + i * transfer_size_, n,
                                 first_sector + static_cast<uint32_t>(i * transfer_size_ / SECTOR));
            }
        }
        helpers_.wait_idle();
    }
    return failed ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

// Starts the host reads of a span into its buffers; the span joins the end of the ring.
void C_VDISK_WORKER::start_read_ahead(AHEAD& a, uint64_t offset, size_t length) {
    // Unbuffered only: buffered kernel I/O would do the reading inside the submission.
    if (!ahead_ready_ || !direct_io_ || length == 0 || length > transfer_size_ * slots_) return;
    if (offset > UINT64_MAX - data_offset_ - length) return;
    const uint64_t host = offset + data_offset_;
    // The span is one host read into its buffers (which lie end to end): the host
    // delivers one large read faster than the same bytes in transfer-buffer pieces.
    if (host_io_observer) host_io_observer(false, host, length, static_cast<uint32_t>(offset / SECTOR));
    prepare_block(a.blocks[0], false, host_fd_, a.buffer, length, host, 0);
    a.list[0] = &a.blocks[0];
    for (long& r : a.span.results) r = -1;
    a.offset = offset;
    a.length = length;
    ++ahead_count_;
    // With helpers, one of them submits the read and the span's chunks are decrypted as
    // soon as it is in, while the worker hands earlier spans back; without, the worker
    // submits and decrypts the span when it is taken.
    a.reaped = helpers_.running();
    if (a.reaped) {
        a.span.context = a.aio;
        a.span.base = a.buffer;
        a.span.chunk = transfer_size_;
        a.span.length = length;
        a.span.first_sector = static_cast<uint32_t>(offset / SECTOR);
        a.span.lost = false;
        a.in_flight = 0;
        helpers_.post_start(&a.span, a.list, 1);
        return;
    }
    long n;
    do {
        n = ::syscall(SYS_io_submit, a.aio, 1, a.list);
    } while (n < 0 && errno == EINTR);
    a.in_flight = n == 1 ? 1 : 0;  // not submitted: the span reads as failed
}

// Waits for every chunk of the span still with the host (and, with helpers, for its
// decryption), so its buffers are free again.
void C_VDISK_WORKER::finish_read_ahead(AHEAD& a) {
    bool lost = false;
    if (a.reaped) {
        helpers_.wait_reaped(&a.span);
        lost = a.span.lost;
    }
    while (a.in_flight > 0) {
        io_event event{};
        const long got = get_events_soon(a.aio, 1, 1, &event);
        if (got < 0) {
            if (errno == EINTR) continue;
            lost = true;
            break;
        }
        a.in_flight = 0;
        // The one read is whole or the span fails.
        if (event.res == static_cast<long long>(a.length))
            for (size_t i = 0; i * transfer_size_ < a.length; ++i)
                a.span.results[i] = static_cast<long>(std::min(transfer_size_, a.length - i * transfer_size_));
    }
    if (lost) {
        // The context cannot be waited on: give read-ahead up for this mount rather than
        // reuse (or free) buffers the host may still fill.
        ahead_ready_ = false;
        a.in_flight = 0;
        for (size_t i = 0; i < VDISK_TRANSFER_SLOTS; ++i) a.span.results[i] = -1;
    }
}

void C_VDISK_WORKER::start_deferred_read_ahead() {
    AHEAD* a = ahead_refill_;
    ahead_refill_ = nullptr;
    // Only while the ring still runs: a failure or a drop in between ended it.
    if (a && ahead_count_ == VDISK_READ_AHEAD_SPANS - 1 && a->length == 0)
        start_read_ahead(*a, ahead_refill_offset_, ahead_[ahead_head_].length);
}

bool C_VDISK_WORKER::read_ahead_matches(const VDISK_REQUEST& request) const {
    const AHEAD& a = ahead_[ahead_head_];
    return ahead_count_ && !request.write && request.offset == a.offset && request.length == a.length;
}

// Ends every span unused; plaintext decrypted ahead does not stay behind.
void C_VDISK_WORKER::drop_read_ahead() {
    for (; ahead_count_ > 0; --ahead_count_) {
        AHEAD& a = ahead_[ahead_head_];
        finish_read_ahead(a);
        if (ahead_ready_ && a.reaped) OPENSSL_cleanse(a.buffer, a.length);
        a.length = 0;
        a.reaped = false;
        ahead_head_ = (ahead_head_ + 1) % VDISK_READ_AHEAD_SPANS;
    }
}

// Serves a read from the oldest span when it holds exactly that span, whole; false leaves
// the read to the host.
bool C_VDISK_WORKER::take_read_ahead(uint8_t* destination, size_t length, uint64_t offset, const uint8_t** data) {
    if (ahead_count_ == 0) return false;
    AHEAD& a = ahead_[ahead_head_];
    if (offset != a.offset || length != a.length) return false;
    finish_read_ahead(a);
    const size_t chunks = (length + transfer_size_ - 1) / transfer_size_;
    bool whole = ahead_ready_;
    for (size_t i = 0; whole && i < chunks; ++i)
        whole = a.span.results[i] == static_cast<long>(std::min(transfer_size_, length - i * transfer_size_));
    if (!whole) {
        drop_read_ahead();
        return false;
    }
    const bool plain = a.reaped;
    a.length = 0;
    a.reaped = false;
    ahead_head_ = (ahead_head_ + 1) % VDISK_READ_AHEAD_SPANS;
    --ahead_count_;
    // The host is done with this span: its buffers trade places with the transfer
    // buffers (free while the worker serves a read), and the span goes to the end of the
    // ring for the host to read the next one into while this one is handed back.
    std::swap(a.buffer, transfer_);
    if (plain) {
        start_read_ahead(a, offset + VDISK_READ_AHEAD_SPANS * length, length);
    } else {
        ahead_refill_ = &a;
        ahead_refill_offset_ = offset + VDISK_READ_AHEAD_SPANS * length;
    }
    *data = destination ? destination : transfer_;
    if (plain) {
        if (destination) std::memcpy(destination, transfer_, length);
        return true;
    }
    const uint32_t first_sector = static_cast<uint32_t>(offset / SECTOR);
    for (size_t i = 0; i < chunks; ++i) {
        const size_t n = std::min(transfer_size_, length - i * transfer_size_);
        uint8_t* slot = transfer_ + i * transfer_size_;
        const uint32_t sector = first_sector + static_cast<uint32_t>(i * transfer_size_ / SECTOR);
        keys_.crypt_sectors(false, slot, n / SECTOR, sector);
        if (destination) std::memcpy(destination + i * transfer_size_, slot, n);
    }
    return true;
}

void C_VDISK_WORKER::set_direct_ready(bool ready) {
    std::lock_guard<std::mutex> g(lock_);
    direct_ready_ = ready;
}

// Called by the worker before a write or a command: blocking_ counts it already, so no
// read starts on a requesting thread until it is done.
void C_VDISK_WORKER::wait_direct_reads() {
    std::unique_lock<std::mutex> g(lock_);
    direct_done_.wait(g, [&] { return direct_reads_ == 0; });
}

bool C_VDISK_WORKER::begin_direct_read(const VDISK_REQUEST& request) {
    if (request.write || !request.buffer || request.length == 0 || request.length > VDISK_DIRECT_READ_LIMIT ||
        request.length % SECTOR != 0 || host_io_observer)
        return false;
    std::lock_guard<std::mutex> g(lock_);
    // Reads queued before this one may still wait: reads change nothing, so their order
    // among themselves is free, as in the worker's own batches.
    if (!serving_ || !direct_ready_ || blocking_ != 0 || (refuse_ && refuse_->load())) return false;
    ++direct_reads_;
    return true;
}

// The read on the requesting thread: the host file, the data offset and the key state
// stay as they are until it ends, since every command waits for it. Ciphertext and
// plaintext meet only in the thread's own buffer, which is wiped before the answer.
uint32_t C_VDISK_WORKER::read_direct(uint8_t* destination, uint32_t length, uint64_t offset) {
    thread_local DIRECT_BUFFER buffer;
    uint32_t status = STATUS_SUCCESS;
    if (!buffer.data) {
        status = VDISK_ERROR_STATUS(VE_OUT_OF_MEMORY);
    } else if (!host_transfer(host_fd_, false, buffer.data, length, offset + data_offset_)) {
        status = STATUS_IO_DEVICE_ERROR;
    } else {
        keys_.crypt_sectors(false, buffer.data, length / SECTOR, static_cast<uint32_t>(offset / SECTOR));
        std::memcpy(destination, buffer.data, length);
    }
    if (buffer.data) OPENSSL_cleanse(buffer.data, length);
    wipe_small_stack();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (--direct_reads_ == 0) direct_done_.notify_all();
    }
    return status;
}
