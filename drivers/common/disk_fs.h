// A driver daemon's FUSE file system (low-level interface): one file per disk (an NT
// unit, a 9x slot) that holds a volume, the decrypted disk. Its reads and writes become
// the disk's requests, large reads answered by the disk's worker itself, with the
// kernel's page cache in front as a block device's buffers; fsync is the flush barrier.
//
// SET is the driver: SET::DISK its disk type, SET::REQUEST the request a large read is
// submitted as (it completes through its own routine), unit(n), unit_by_name(name) and units()
// find disks, and it calls drop_disk_pages when a disk's drive, lock or mount changes.
// A disk answers number(), name(), in_use(), mount_generation(), read_only(),
// disk_size(), transfer(), submit() and flush() with NT status words.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

struct fuse_session;
class C_FUSE_POOL;

template <typename SET>
class C_DISK_FS {
public:
    C_DISK_FS(SET& driver, std::string folder);
    ~C_DISK_FS();

    bool start();
    void stop();
    // The kernel's cached pages of the disk written out and forgotten.
    void drop_pages(const typename SET::DISK& unit);

    SET& driver() { return driver_; }
    // A small read of a disk file (a file system on it looking up its records) asks for
    // the span around it as well, as a block device's read-ahead would: the span comes
    // into the kernel's cache of the file through the ordinary read path, read by a thread
    // of its own, so no page the kernel holds (a write not yet sent among them) is ever
    // overwritten. unit_ino is the file's inode; span_offset the span's start.
    void read_around(uint64_t unit_ino, const std::string& path, uint64_t span_offset);
    // The thread that reads around: its own reads ask for nothing more, and its opens keep
    // the pages other readers have in the cache.
    pid_t around_thread() const { return around_tid_.load(std::memory_order_relaxed); }

private:
    void around_loop();
    void stop_around();

    SET& driver_;
    std::string folder_;
    struct fuse_session* session_ = nullptr;
    std::unique_ptr<C_FUSE_POOL> pool_;
    std::thread loop_;

    struct AROUND_JOB {
        uint64_t ino = 0;
        uint64_t offset = 0;
        std::string path;  // empty: close the files of the unit in ino
    };
    std::thread around_;
    std::mutex around_lock_;
    std::condition_variable around_wake_;
    std::condition_variable around_idle_;
    uint64_t around_busy_ = 0;  // the inode whose job the thread works on, 0 while it waits
    std::deque<AROUND_JOB> around_jobs_;
    uint64_t around_last_ino_ = 0, around_last_offset_ = 0;
    bool around_stop_ = false;
    std::atomic<pid_t> around_tid_{-1};
};
