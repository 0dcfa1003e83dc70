// How a driver daemon keeps its memory to its caches and the drives it serves: buffers of
// a block and more go back to the system when they are freed, and what the allocator keeps
// of freed memory is given back once the work that freed it is done.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>

// Called first, before any thread starts. Blocks of 64 KiB and more (a FAT drive's cache
// blocks, transfer and receive buffers) are mapped on their own and unmapped when freed:
// held in the allocator's per-thread pools they outlived the cache that freed them, one
// copy per pool the threads that freed them used, and the daemon grew to four times its
// caches.
void tune_daemon_memory();

// Waits for one of the stop signals (blocked in every thread) and answers it. Meanwhile,
// every few seconds, when work_mark() has changed since it was last looked at, the free
// memory the allocator holds is given back to the system.
int wait_for_stop_signal(const sigset_t& stop_signals, const std::function<uint64_t()>& work_mark);

// Gives the free memory the allocator holds back to the system.
void give_back_free_memory();
