// One of the 9x driver's ten drive slots: the volume it holds, its host file, its key
// state and its worker thread. Reads and writes are checked when they arrive and served
// by the slot's worker one at a time, in pieces of at most one 32 KiB transfer buffer;
// volume sector 0 is kept decrypted in a cache of its own.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/locked_memory.h"
#include "drivers/common/volume_keys.h"
#include "drivers/common/wake_semaphore.h"
#include "drivers/win9x/slot_host.h"
#include "engine/common/result_codes.h"
#include "engine/driver/mount_records.h"

// Statuses a slot's request completes with.
enum : uint32_t {
    SLOT_STATUS_SUCCESS = 0,
    SLOT_STATUS_INVALID = 0x10,          // bad unit, length or sector range
    SLOT_STATUS_NOT_READY = 0x18,        // no volume, or the volume is locked
    SLOT_STATUS_WRITE_PROTECTED = 0x1F,  // a write to a read-only volume
    SLOT_STATUS_DEVICE_ERROR = 0x20,     // the host file failed, also after a reopen
    SLOT_STATUS_TOO_LARGE = 0x2C,        // over one transfer buffer
    SLOT_STATUS_PENDING = 0xFFFFFFFFu,
};

constexpr uint32_t SLOT_SECTOR = 512;
constexpr uint32_t SLOT_TRANSFER_BUFFER = 32768;
// The smallest volume header ends here; no write may reach below it. (Writes start at the
// slot's data offset, the end of its own header, which is at least this.)
constexpr uint64_t SLOT_WRITE_FLOOR = 1024;

struct SLOT_ELEMENT {
    uint8_t* address;
    uint32_t length;  // bytes
};

// A read or write of whole sectors. A scatter-gather request names its elements, in
// order, in place of one buffer; its length is their sum.
struct SLOT_REQUEST {
    bool write = false;
    uint64_t first_sector = 0;
    uint32_t length = 0;
    uint8_t* buffer = nullptr;
    std::vector<SLOT_ELEMENT> elements;
    uint32_t status = SLOT_STATUS_PENDING;
    C_WAKE_SEMAPHORE done{0};
};

// What the slots share with their driver.
struct SLOT_SERVICES {
    std::function<std::unique_ptr<C_SLOT_HOST>()> host_file;
    // A read or write request was accepted (the driver's last activity).
    std::function<void()> activity;
    // Bytes a write request put on a slot's volume (the flush hook counts them).
    std::function<void(unsigned unit, uint64_t bytes)> written;
};

class VDISK_SLOT {
public:
    VDISK_SLOT(unsigned unit, const SLOT_SERVICES& services);
    ~VDISK_SLOT();
    VDISK_SLOT(const VDISK_SLOT&) = delete;
    VDISK_SLOT& operator=(const VDISK_SLOT&) = delete;

    unsigned unit() const { return unit_; }

    // Opens the slot's host file (path: the volume file's full path, already canonical) for
    // a mount record: keys the cipher, starts the worker, opens the file and reads sector 0
    // into the cache. On a failure nothing stays open, keyed or running.
    VOLUME_ERROR open_host(const S_MOUNT_95& record, const std::string& path);
    // Stops the worker, wipes the keys and buffers and closes the host file.
    void close_host();

    // The request routine and the request check: a status when the request is completed
    // at once, SLOT_STATUS_PENDING when the worker has it (it then signals done).
    uint32_t submit(SLOT_REQUEST* request);
    // Submits and waits.
    uint32_t transfer(bool write, uint64_t first_sector, uint8_t* buffer, uint32_t length);

    // Mount state, kept by the driver under its lock.
    bool mounted() const { return mounted_.load(); }
    void set_mounted(char letter);
    void set_free();
    char letter() const { return letter_.load(); }
    const std::string& host_path() const { return host_path_; }
    bool read_only() const { return read_only_; }
    uint64_t sector_count() const { return sector_count_; }
    bool locked() const { return locked_.load(); }
    // Counts the mounts of this slot (never 0 once one was made).
    uint32_t mount_generation() const { return generation_.load(); }

    // Waits until the worker is idle, then encrypts the key state under the lock key and
    // wipes the buffers; requests are refused until the unlock.
    void lock();
    // False, and nothing changed, with a wrong key.
    bool unlock(const uint8_t key[8]);
    void set_lock_key(const uint8_t key[8]);

    // The flush hook's byte counter; true when it reached the flush mark (and restarts).
    bool count_written(uint64_t bytes);

private:
    bool start_worker();
    void stop_worker();
    void worker_loop();
    void serve(SLOT_REQUEST* request);
    uint32_t host_read(uint64_t first_sector, uint32_t length, uint8_t* destination);
    uint32_t host_write(uint64_t first_sector, uint32_t length);
    bool reopen();
    void wipe_buffers();

    const unsigned unit_;
    const SLOT_SERVICES& services_;

    std::atomic<bool> mounted_{false};
    std::atomic<bool> locked_{false};
    std::atomic<char> letter_{' '};
    std::atomic<uint32_t> generation_{0};
    std::string host_path_;
    bool read_only_ = true;
    uint64_t data_offset_ = 0;
    uint64_t sector_count_ = 0;
    std::unique_ptr<C_SLOT_HOST> host_;
    HOST_IDENTITY identity_;
    C_VOLUME_KEYS keys_;
    LockedBox<std::array<uint8_t, 8>> lock_field_;
    uint8_t* transfer_ = nullptr;  // SLOT_TRANSFER_BUFFER bytes of locked memory
    LockedBox<std::array<uint8_t, SLOT_SECTOR>> sector0_;
    bool sector0_valid_ = false;
    std::mutex flush_lock_;
    uint64_t written_ = 0;

    std::mutex lock_;  // the queue, the pending count and admission
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<SLOT_REQUEST*> queue_;
    unsigned pending_ = 0;
    bool running_ = false;
    std::thread worker_;
};
