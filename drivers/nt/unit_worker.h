// The worker thread of one unit: it alone owns the host file, the transfer buffers and
// the key state (helpers work on chunks and read-ahead spans it hands them, and it waits
// for all of them before a buffer is used again or a command runs). It serves the unit's
// queued reads and writes in arrival order, and the one command in its mailbox only after
// every request queued before it, so the no-op command is the barrier of flush, lock and
// dismount.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <linux/aio_abi.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/driver/device_protocol.h"
#include "drivers/common/volume_keys.h"
#include "drivers/common/wake_semaphore.h"
#include "drivers/nt/chunk_helpers.h"
#include "drivers/nt/transfer_limits.h"

struct VDISK_REQUEST {
    bool write = false;
    uint64_t offset = 0;  // volume byte offset, whole sectors
    uint32_t length = 0;  // whole sectors
    uint8_t* buffer = nullptr;
    uint32_t status = STATUS_PENDING;
    C_WAKE_SEMAPHORE done{0};
    // When set, the worker calls it in place of signalling done, on its own thread. A
    // read without a buffer then gets its data from the worker's buffers: data (null
    // on failure) is valid during the call only. The call may free the request.
    void (*complete)(VDISK_REQUEST* request, const uint8_t* data) = nullptr;
    void* context = nullptr;
    // When set, only the mount of that generation takes the request: a file opened on an
    // earlier volume must never reach the one mounted after it on the same unit.
    uint32_t generation = 0;

    // Waits for the worker; polls a bounded number of times first, since a host transfer
    // often ends within the time it takes to put a sleeping thread back on a processor.
    void wait();
};

// Spans of a sequential reader read ahead at once: while the reader takes one, the host
// and the helpers already work on the next.
constexpr size_t VDISK_READ_AHEAD_SPANS = 2;

// The argument of the open-host command.
struct VDISK_OPEN_ARGS {
    std::string path;
    int base_dir = -1;  // a relative path is opened below this folder
};

class C_VDISK_WORKER {
public:
    C_VDISK_WORKER();
    ~C_VDISK_WORKER();
    C_VDISK_WORKER(const C_VDISK_WORKER&) = delete;
    C_VDISK_WORKER& operator=(const C_VDISK_WORKER&) = delete;

    // The unit's locked flag: the worker refuses requests while it is set, so no request
    // runs on key state that a lock is encrypting.
    void set_refuse_flag(const std::atomic<bool>* locked) { refuse_ = locked; }

    bool start();
    void stop();
    bool running() const { return thread_.joinable(); }

    // Both refuse once the worker has ended (or before it starts): false, or
    // STATUS_NO_SUCH_DEVICE, instead of waiting for a thread that is gone.
    bool queue(VDISK_REQUEST* request);
    uint32_t send_command(VDISK_WORKER_CMD command, const void* argument, size_t length);

    // A small read may run on the thread that asks for it, beside the worker and beside
    // other such reads: only while no write and no command is queued or running, so it
    // never meets a write in either order. The worker waits for every such read before it
    // serves a write or runs a command, and none starts while one waits; so each read sees
    // exactly the writes admitted before it, as in the queue. begin_direct_read admits
    // (called under the admission lock that orders the unit's requests); when it answers
    // true the caller must call read_direct, which ends the read.
    bool begin_direct_read(const VDISK_REQUEST& request);
    uint32_t read_direct(uint8_t* destination, uint32_t length, uint64_t offset);
    // Tests: whether what a read takes leaves the host's page cache with it.
    bool drops_read_pages() const { return drops_host_pages(); }

    // Lock and unlock work on the key state from the requesting thread, only after the
    // barrier has drained the queue and while the unit admits nothing.
    C_VOLUME_KEYS& keys() { return keys_; }
    // Wipes the plaintext the worker's buffers still hold from the last transfers; the
    // same rule as keys(): only after the barrier, while the unit admits nothing.
    void wipe_buffers();

    // Tests: the largest transfer buffer to try, and a look at every host transfer
    // (write flag, host offset, length, first sector number); while a test looks, every
    // read goes through the worker.
    void set_transfer_limit(size_t bytes, size_t slots = VDISK_TRANSFER_SLOTS) {
        transfer_limit_ = bytes;
        slot_limit_ = slots;
    }
    size_t transfer_size() const { return transfer_size_; }
    size_t transfer_slots() const { return slots_; }
    bool direct_io() const { return direct_io_; }
    // Tests: whether reads go through the host's page cache, and, set before the mount,
    // unbuffered reads as on a host where the second descriptor cannot be had.
    bool buffered_reads() const { return read_fd_ >= 0 && (read_fd_ != host_fd_ || !direct_io_); }
    void set_buffered_reads(bool allowed) { buffered_reads_allowed_ = allowed; }
    bool shared_crypt() const { return helpers_.running(); }
    std::function<void(bool, uint64_t, size_t, uint32_t)> host_io_observer;

private:
    void loop();
    void serve(VDISK_REQUEST* request);
    bool batchable(const VDISK_REQUEST& request) const;
    void serve_reads(VDISK_REQUEST* first);
    bool write_batchable(const VDISK_REQUEST& request) const;
    bool host_written(uint64_t host, size_t bytes) const;
    void serve_writes(VDISK_REQUEST* first);
    void finish(VDISK_REQUEST* request, uint32_t status, const uint8_t* data);
    uint32_t run_command(VDISK_WORKER_CMD command, const void* argument, size_t length);
    uint32_t set_key(const void* argument, size_t length);
    uint32_t open_host(const VDISK_OPEN_ARGS& args);
    int open_read_descriptor(const VDISK_OPEN_ARGS& args, int fd) const;
    void close_host();
    uint32_t sync_host();
    bool allocate_transfer();
    uint32_t read(uint8_t* destination, uint32_t length, uint64_t offset, const uint8_t** data);
    uint8_t* reply_buffer(size_t length);
    uint32_t write(uint64_t offset, const uint8_t* source, uint32_t length);
    uint32_t transfer_chunks(bool write, uint8_t* data, size_t length, uint64_t offset);
    uint32_t read_chunks_shared(uint8_t* data, size_t length, uint64_t offset);
    uint32_t read_chunks_buffered(uint8_t* data, size_t length, uint64_t offset);
    uint32_t read_in_place(size_t length, uint64_t offset);
    bool drops_host_pages() const { return direct_io_ && read_fd_ >= 0 && read_fd_ != host_fd_; }
    bool read_host(uint8_t* buffer, size_t length, uint64_t host);
    void forget_host_pages(uint64_t host, size_t length) const;
    bool read_direct_chunk(uint8_t* data, uint32_t length, uint64_t host);
    uint32_t write_chunks_shared(const uint8_t* data, size_t length, uint64_t offset);
    void prepare_round(bool write, uint64_t offset, size_t length, size_t round, size_t count, iocb* blocks,
                       iocb** list);
    struct AHEAD;
    void start_read_ahead(AHEAD& ahead, uint64_t offset, size_t length);
    bool take_read_ahead(uint8_t* destination, size_t length, uint64_t offset, const uint8_t** data);
    void finish_read_ahead(AHEAD& ahead);
    void drop_read_ahead();
    void free_read_ahead();
    bool read_ahead_matches(const VDISK_REQUEST& request) const;
    void start_deferred_read_ahead();
    void wait_direct_reads();
    void set_direct_ready(bool ready);

    std::thread thread_;
    std::mutex lock_;
    C_WAKE_SEMAPHORE request_sem_{0};
    C_WAKE_SEMAPHORE done_sem_{0};
    std::deque<VDISK_REQUEST*> queue_;
    bool serving_ = false;  // the thread runs and has not taken the end command
    // Reads on requesting threads: admitted only while direct_ready_ and no write or
    // command waits (blocking_); the worker waits for direct_reads_ to reach 0 first.
    size_t blocking_ = 0;
    size_t direct_reads_ = 0;
    bool direct_ready_ = false;  // host file open and a cipher that runs on many threads
    std::condition_variable direct_done_;

    std::mutex mailbox_;  // one sender at a time
    VDISK_WORKER_CMD command_ = VDISK_CMD_NONE;
    const void* argument_ = nullptr;
    size_t argument_length_ = 0;
    std::atomic<uint32_t> status_{0};

    const std::atomic<bool>* refuse_ = nullptr;
    C_VOLUME_KEYS keys_;
    int host_fd_ = -1;
    // Reads go through the host's page cache on a second, read-only descriptor of the same
    // file, so that the host reads ahead of a stream and a small read brings in the span
    // around it; writes stay unbuffered on host_fd_, and the kernel drops the cached range
    // of every such write before it completes, so a read after a write sees it. The cache
    // holds ciphertext only, and only what no reader has taken yet: whoever reads a drive
    // keeps the plaintext in a cache of its own (the kernel's pages of a drive folder's file
    // or of the disk file, the FAT server's blocks), so what a read takes leaves the host's
    // cache with it (see read_host) rather than being held twice. The same as host_fd_
    // where no second descriptor could be had.
    int read_fd_ = -1;
    bool buffered_reads_allowed_ = true;
    // Whether the host file system can tell a read from its page cache before it waits
    // for the disk (see read_direct).
    std::atomic<bool> read_around_{true};
    // Whether it takes reads that leave its cache behind them (RWF_DONTCACHE); where not,
    // what was read is dropped from the cache after the read.
    std::atomic<bool> drop_behind_{true};
    bool read_only_ = false;
    bool direct_io_ = false;
    bool host_dirty_ = false;  // written since the last fdatasync
    uint32_t data_offset_ = 0;
    uint8_t* transfer_ = nullptr;
    size_t transfer_size_ = 0;
    uint8_t* reply_ = nullptr;  // a large read without a buffer of its own lands here
    size_t reply_size_ = 0;
    size_t transfer_limit_ = VDISK_TRANSFER_BUFFER;
    size_t slots_ = 0;
    size_t slot_limit_ = VDISK_TRANSFER_SLOTS;
    unsigned long aio_ = 0;  // kernel I/O context; 0 means one chunk at a time
    C_CHUNK_HELPERS helpers_;

    // Read-ahead of a sequential reader's next requests, each span in transfer buffers
    // of its own, so the host works on them while the reader takes the previous one. Only
    // a read of exactly the oldest span takes it; any other request or command drops them
    // all first.
    struct AHEAD {
        uint8_t* buffer = nullptr;  // slots_ buffers of transfer_size_
        unsigned long aio = 0;
        uint64_t offset = 0;
        size_t length = 0;     // 0: nothing read ahead
        size_t in_flight = 0;  // reads the worker itself still waits for
        bool reaped = false;   // the helpers reap and decrypt the span
        VDISK_AHEAD_SPAN span;
        iocb blocks[1];  // the span's one host read
        iocb* list[1];
    };
    AHEAD ahead_[VDISK_READ_AHEAD_SPANS];
    bool ahead_ready_ = false;  // buffers and contexts exist for every span
    size_t ahead_head_ = 0;     // the oldest span in use
    size_t ahead_count_ = 0;    // spans in use
    // Without helpers, a span taken by a read is refilled once the read is answered: the
    // host still has the span after it, and the reader gets its data a submission sooner.
    AHEAD* ahead_refill_ = nullptr;
    uint64_t ahead_refill_offset_ = 0;
    uint64_t last_read_end_ = ~uint64_t{0};
};
