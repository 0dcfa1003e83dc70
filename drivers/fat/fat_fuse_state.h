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
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include "drivers/fat/fat_volume.h"

// The largest read and write the kernel sends.
constexpr unsigned fat_fuse_max_transfer = 1 << 20;

enum class E_FAT_GATE {
    OPEN,    // every request reaches the volume
    SEALED,  // only pages the kernel writes back, fsync, release and forget, and the sealing thread's own requests
    CLOSED,  // the volume is gone: every request fails with EIO, release and forget do nothing
};

// A number of its own for a folder looked up in another spelling than its entry's
// ("dir1" for "Dir1"): the kernel takes a rename from one spelling to the other for a
// rename of a folder onto itself, and does nothing, unless the two names lead to
// different numbers. Files get none: the kernel keeps a file's size itself while it
// caches its writes, and two numbers would have two sizes. The alias's lookups count on
// the volume's inode as well.
struct S_FAT_ALIAS {
    uint64_t ino = 0;  // the volume's
    std::string name;  // as asked
    uint64_t lookups = 0;
};
constexpr uint64_t fat_alias_bit = uint64_t{1} << 63;

struct S_FAT_FUSE_STATE {
    C_FAT_VOLUME* volume = nullptr;  // never used once CLOSED
    bool read_only = false;
    // The permission bits shown: what the volume gives, as far as these let through.
    uint32_t mode_bits = 0700;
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

    std::mutex alias_lock;  // aliases, next_alias, oversized and unanswered
    std::unordered_map<uint64_t, S_FAT_ALIAS> aliases;
    std::map<std::pair<uint64_t, std::string>, uint64_t> alias_of;  // (inode, name) -> alias
    uint64_t next_alias = 0;
    // Files whose written-back pages did not all go in: the kernel keeps the size those
    // pages gave it while it holds the inode, so the inode is let go at the next release.
    std::set<uint64_t> oversized;
    // The error of a file's written-back pages that did not go in, not yet answered to a
    // write: the kernel takes cached writes without asking, and answers a write with the
    // error of the attribute request it sends first (with the writer's handle) once the
    // file's attributes are out of date. The first such request of a handle that writes
    // takes it, so that a program writing to a full drive hears ENOSPC (or EFBIG at the
    // size limit) at its next write and not only at its fsync or close.
    std::unordered_map<uint64_t, int> unanswered;

    std::mutex lock;  // running and abandoned
    bool running = false;
    // Left to its loop by a forced stop: the loop's thread destroys the session when the
    // kernel ends it.
    bool abandoned = false;
};

extern const fuse_lowlevel_ops fat_fuse_ops;
