// How a driver daemon keeps its memory to its caches and the drives it serves: what the
// allocator holds of freed memory is given back to the system once the daemon holds more
// than its drives need, while the work that frees it goes on and once it is done.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>

struct S_DAEMON_WORK {
    uint64_t mark = 0;    // changes with every second of requests and every mount or dismount
    size_t budget = 0;    // bytes the daemon may hold for what it serves now
};

// The memory a daemon may hold: what it needs with no volume, and a FAT drive's block cache
// (64 MiB) and buffers for each volume it serves.
constexpr size_t DAEMON_BASE_BUDGET = size_t{32} << 20;
constexpr size_t DAEMON_DRIVE_BUDGET = size_t{96} << 20;

// Waits for one of the stop signals (blocked in every thread) and answers it. Meanwhile,
// each second that work's mark changes (every few seconds while it stays still), free
// memory the allocator holds is given back to the system when the daemon holds more than
// the budget. A FAT drive's cache turns its 64 KiB blocks over all the time, and the
// allocator kept the space of every block freed, for blocks that never fit it again:
// small files grew the daemon to four times its caches. Below the budget nothing is given
// back, since memory given back costs a page fault when it is used again.
int wait_for_stop_signal(const sigset_t& stop_signals, const std::function<S_DAEMON_WORK()>& work);

// Gives the free memory the allocator holds back to the system.
void give_back_free_memory();
