// The helper threads of a unit's worker: they decrypt the chunks of a read and encrypt
// those of a write, and take in and decrypt the spans read ahead, while the worker alone
// owns the host file and the transfer buffers.
#pragma once

#include <linux/aio_abi.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/common/volume_keys.h"
#include "drivers/nt/transfer_limits.h"

// A read-ahead span whose host read the helpers take in and whose chunks they decrypt in
// place, so a sequential reader's next span is plaintext by the time it asks.
struct VDISK_AHEAD_SPAN {
    unsigned long context = 0;  // kernel I/O context of the span's read
    uint8_t* base = nullptr;
    size_t chunk = 0;  // bytes of one transfer buffer
    size_t length = 0;
    uint32_t first_sector = 0;
    long results[VDISK_TRANSFER_SLOTS] = {};  // host result of each chunk
    bool lost = false;                        // the context could not be waited on
    size_t reaping = 0;                       // its jobs posted and not yet finished
};

// Helper threads that decrypt the chunks of a read, and encrypt those of a write, for
// ciphers one thread cannot run as fast as the host file transfers. Every chunk has its
// own transfer buffer and its own part of the caller's buffer, so the order in which
// helpers finish does not matter; the worker waits for all of them before the request
// ends or a transfer buffer is used again.
class C_CHUNK_HELPERS {
public:
    ~C_CHUNK_HELPERS() { stop(); }

    bool start(C_VOLUME_KEYS& keys, unsigned threads);
    void stop();
    bool running() const { return !threads_.empty(); }

    // Decrypts sectors in slot (numbered from first_sector) and copies them to destination.
    void post(uint8_t* slot, uint8_t* destination, size_t bytes, uint32_t first_sector);
    // Copies bytes from source into slot, encrypts them (sectors numbered from
    // first_sector) and submits the prepared host write of the slot to the context;
    // submitted tells, once the helpers are idle, whether the kernel took it.
    void post_write(const uint8_t* source, uint8_t* slot, size_t bytes, uint32_t first_sector, unsigned long context,
                    iocb* block, bool* submitted);
    // Submits the span's prepared host reads, then reaps them as post_reap does; the
    // span counts as busy from the moment this is posted.
    void post_start(VDISK_AHEAD_SPAN* span, iocb** blocks, size_t count);
    // Waits for one host read of the span to complete and decrypts its chunks in place,
    // side by side; post once per read submitted, so no helper waits for a read that
    // never comes.
    void post_reap(VDISK_AHEAD_SPAN* span);
    // Returns once every posted chunk is done.
    void wait_idle();
    // Every helper overwrites its stack once (at a lock, while no chunk is posted).
    void wipe_stacks();
    // Returns once every job posted for the span is done.
    void wait_reaped(VDISK_AHEAD_SPAN* span);

private:
    enum class KIND { DECRYPT, WRITE, START, REAP, WIPE };
    struct JOB {
        KIND kind;
        uint8_t* slot = nullptr;
        uint8_t* destination = nullptr;
        const uint8_t* source = nullptr;
        size_t bytes = 0;
        uint32_t first_sector = 0;
        VDISK_AHEAD_SPAN* span = nullptr;  // START and REAP
        unsigned long context = 0;         // WRITE
        iocb* block = nullptr;             // WRITE
        iocb** blocks = nullptr;           // START: count of them
        size_t count = 0;
        bool* submitted = nullptr;
        std::latch* all_wiped = nullptr;  // WIPE: holds each helper until every one has wiped
    };
    void post_job(const JOB& job);
    void start_span(const JOB& job);
    void run();
    void reap(VDISK_AHEAD_SPAN& span);

    C_VOLUME_KEYS* keys_ = nullptr;
    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<JOB> jobs_;
    size_t pending_ = 0;  // chunks posted and not yet finished
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
