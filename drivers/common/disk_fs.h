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
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

struct fuse_session;
class C_FUSE_POOL;

// The inode of a disk's file: one for each mount of a disk (its number and the mount's
// generation), so a file opened on one volume is never another volume's.
constexpr uint64_t DISK_FIRST_INO = 2;  // after the root folder's
constexpr unsigned DISK_NUMBER_BITS = 20;
constexpr uint64_t disk_file_ino(unsigned number, uint32_t generation) {
    return DISK_FIRST_INO + (uint64_t{generation} << DISK_NUMBER_BITS | number);
}

// Whether a program (a formatter, a repair tool) holds a disk's file open for writing
// or mapped writable: what an unforced dismount of a disk no drive folder serves must not
// take away.
bool disk_file_has_writers(const std::string& disk_folder, unsigned number, uint32_t generation);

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
    // the span around it as well, as a block device's read-ahead would. A small process of
    // the daemon's own (the reader) brings the span into the kernel's cache of the file
    // through the ordinary read path, so no page the kernel holds (a write not yet sent
    // among them) is ever overwritten. It holds no descriptor of the disk folder's device:
    // a daemon killed while the reader has a disk file open still ends, its connection
    // goes, and the reader's close fails at once. unit_ino is the file's inode;
    // span_offset the span's start. Only a hint: asked without waiting, and dropped when
    // the reader is behind or gone.
    void read_around(uint64_t unit_ino, const std::string& name, uint64_t span_offset);
    // A read of a disk file (not the reader's) that continues a stream of reads asks the
    // reader to keep the stream up to a few MiB ahead, as a block device reads ahead of a file
    // system reading on: the kernel reads no more than 128 KiB ahead of a reader of a FUSE
    // file, one of the file system's (ntfs-3g) own reads, so each of them would wait for
    // the daemon. offset and size are the read's; true when it belongs to a stream (it
    // needs no span then). Only a hint, as a span.
    bool follow_stream(uint64_t unit_ino, const std::string& name, uint64_t offset, uint64_t size);
    // The reader's pid (-1: none): its own reads ask for nothing more, and its opens keep
    // the pages other readers have in the cache.
    pid_t reader() const { return reader_pid_.load(std::memory_order_relaxed); }

private:
    void start_reader();
    void run_reader();
    void stop_reader();
    // The reader closes its files of the unit (of whichever mount) and says so; a reader
    // that does not answer within a bound, or is gone, is not waited for.
    void reader_let_go(uint64_t unit_ino);

    SET& driver_;
    std::string folder_;
    struct fuse_session* session_ = nullptr;
    std::unique_ptr<C_FUSE_POOL> pool_;
    std::thread loop_;

    // The reader is forked by a thread of its own, which waits for it to end: the reader
    // is sent SIGKILL when that thread dies, so the thread lives as long as the mount.
    std::thread reader_thread_;
    int reader_socket_ = -1;  // the daemon's end of the reader's socket pair
    int reader_pidfd_ = -1;
    std::atomic<pid_t> reader_pid_{-1};
    std::mutex reader_drop_;  // one unit's let-go and its answer at a time
    uint32_t reader_sequence_ = 0;
    // The span asked last (its inode and index folded into one word; 0: none): a file
    // system's reads in one span come one after another, and the span is asked once.
    std::atomic<uint64_t> reader_last_{0};
    // The streams followed, of any disk files (a file system reads its records and its
    // files' data as streams of their own): where each one's next read is expected, how far
    // it has been asked ahead, how far it is asked ahead next, how many reads in a row it
    // has seen (up to STREAM_RUNS), and when it was last continued (the oldest makes way).
    struct STREAM {
        uint64_t ino = 0;
        uint64_t next = 0;
        uint64_t ahead = 0;
        uint64_t reach = 0;
        unsigned runs = 0;
        uint64_t used = 0;
    };
    std::mutex streams_lock_;
    STREAM streams_[4];
    uint64_t stream_clock_ = 0;
};
