// How a driver daemon keeps its memory to its caches and the drives it serves: what the
// allocator holds of freed memory is given back to the system while the work that frees
// it goes on, and once it is done.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>

// Waits for one of the stop signals (blocked in every thread) and answers it. Meanwhile,
// each second work_mark() changes (every few seconds while it stays still), the free
// memory the allocator holds is given back to the system. A FAT drive's cache turns its
// 64 KiB blocks over all the time, and the allocator kept the space of every block freed,
// for blocks that never fit it again: small files grew the daemon to four times its caches.
int wait_for_stop_signal(const sigset_t& stop_signals, const std::function<uint64_t()>& work_mark);

// Gives the free memory the allocator holds back to the system.
void give_back_free_memory();
