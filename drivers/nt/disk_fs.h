// The daemon's FUSE file system (low-level interface): one file per unit that holds a
// volume, the decrypted disk. Its reads and writes become the unit's requests, large
// reads answered by the unit's worker itself, with the kernel's page cache in front as a
// block device's buffers; fsync is the flush barrier.
#pragma once

#include <string>
#include <thread>

class C_VDISK_DRIVER;
class C_VDISK_UNIT;
struct fuse_session;

class C_DISK_FS {
public:
    C_DISK_FS(C_VDISK_DRIVER& driver, std::string folder);
    ~C_DISK_FS();

    bool start();
    void stop();
    // The kernel's cached pages of the unit's disk written out and forgotten.
    void drop_pages(const C_VDISK_UNIT& unit);

private:
    C_VDISK_DRIVER& driver_;
    std::string folder_;
    struct fuse_session* session_ = nullptr;
    std::thread loop_;
};
