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

#include <memory>
#include <string>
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

private:
    SET& driver_;
    std::string folder_;
    struct fuse_session* session_ = nullptr;
    std::unique_ptr<C_FUSE_POOL> pool_;
    std::thread loop_;
};
