// What the FUSE requests of one mount share with the C_FAT_FUSE that mounted it: the
// volume, and the session with its loop's state.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstdint>
#include <mutex>

#include "drivers/fat/fat_volume.h"

// The largest read and write the kernel sends.
constexpr unsigned fat_fuse_max_transfer = 1 << 20;

struct S_FAT_FUSE_STATE {
    C_FAT_VOLUME* volume = nullptr;
    bool read_only = false;
    // Bytes the kernel may hold written and not yet sent for the mount; a write-only
    // file opened with less than this left is written straight through.
    uint64_t write_back_limit = 0;
    struct fuse_session* session = nullptr;

    std::mutex lock;  // running
    bool running = false;
};

extern const fuse_lowlevel_ops fat_fuse_ops;
