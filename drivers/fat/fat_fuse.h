// The FUSE front end (low-level interface) of a FAT volume: inode numbers are the
// volume's own, the session is served by a pool of threads of its own (fuse_pool.cpp),
// writes are cached by the kernel when the volume is writable, transfers go up to 1 MiB.
//
// Nothing the folder acknowledges is lost to that cache. The kernel holds at most its
// write-back limit of the mount written and not yet sent; a file opened write-only (or
// to append) while less than that is left, free on the volume or below the 4 GiB - 1
// size limit, is written straight through, so a write that does not fit fails at the
// call (ENOSPC, EFBIG). Pages the kernel writes back later and that do not fit answer it
// that error (what fits of them is kept); the kernel reports it at the file's fsync or
// close, and the folder at the next write of a handle that writes. A forced stop seals
// the folder before it goes: new requests fail with EIO, the
// pages the kernel holds are written and dropped, requests already past the gate end
// before the volume may go, and handles left open answer EIO until they are closed.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "drivers/fat/fat_volume.h"

struct S_FAT_FUSE_STATE;

class C_FAT_FUSE {
public:
    explicit C_FAT_FUSE(C_FAT_VOLUME& volume);
    ~C_FAT_FUSE();  // stop(true) when still mounted
    C_FAT_FUSE(const C_FAT_FUSE&) = delete;
    C_FAT_FUSE& operator=(const C_FAT_FUSE&) = delete;

    // Mounts the volume on folder and serves it until stop() or an unmount from outside.
    // 0 or -errno; why says what failed. source is what the mount table names as the
    // mount's source (the daemon names the unit's disk file there).
    int start(const std::string& folder, bool read_only, std::string* why = nullptr,
              const std::string& source = "vmkfat");
    // Writes everything out and unmounts. Not forced: -EBUSY while the folder is in use
    // (files open on it), and nothing changes. Forced: the folder is sealed, the volume
    // written out and closed, and the folder detached lazily; its open handles answer EIO
    // from then on, and the session ends by itself once the last one is closed.
    int stop(bool force);
    // False once the loop has ended, also when the folder was unmounted from outside.
    bool running() const;
    const std::string& folder() const { return folder_; }

private:
    void seal();
    void end_loop();

    C_FAT_VOLUME& volume_;
    std::string folder_;
    std::shared_ptr<S_FAT_FUSE_STATE> state_;
    std::thread loop_;
};
