// What the FUSE requests of one mount share with the C_FAT_FUSE that mounted it, and
// what outlives that object while a folder detached by force still has handles open:
// the gate every request passes, and the session with its loop's state.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "drivers/fat/fat_volume.h"

// The largest read and write the kernel sends.
constexpr unsigned fat_fuse_max_transfer = 1 << 20;

enum class E_FAT_GATE {
    OPEN,    // every request reaches the volume
    SEALED,  // only pages the kernel writes back, fsync, release and forget, and the sealing thread's own requests
    CLOSED,  // the volume is gone: every request fails with EIO, release and forget do nothing
};

struct S_FAT_FUSE_STATE {
    C_FAT_VOLUME* volume = nullptr;  // never used once CLOSED
    bool read_only = false;
    // Bytes the kernel may hold written and not yet sent for the mount; a write-only
    // file opened with less than this left is written straight through.
    uint64_t write_back_limit = 0;
    std::atomic<E_FAT_GATE> gate{E_FAT_GATE::OPEN};
    std::atomic<pid_t> sealer{0};  // the thread that seals, by thread id
    struct fuse_session* session = nullptr;

    // Requests from before their look at the gate to their answer. Once the gate is
    // closed the volume may go only when none is left: one that got through just before
    // could still be waiting for the volume's lock.
    std::atomic<int> passing{0};
    std::condition_variable passed;  // under lock: passing fell to 0 with the gate closed

    std::mutex lock;  // running and abandoned
    bool running = false;
    // Left to its loop by a forced stop: the loop's thread destroys the session when the
    // kernel ends it.
    bool abandoned = false;
};

extern const fuse_lowlevel_ops fat_fuse_ops;
