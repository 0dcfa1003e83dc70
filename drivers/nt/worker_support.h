// What the files of a unit's worker share: the hand-over waits (a bounded poll before a
// sleep), whole-length host transfers and kernel I/O blocks, and the wiping of the plaintext
// that transfers leave in registers and on stacks.
#pragma once

#include <linux/aio_abi.h>

#include "drivers/nt/transfer_limits.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vdisk_worker {

constexpr size_t SECTOR = 512;

// Zeroes the vector registers. Copies and ciphers leave sector data in them, and the
// dynamic linker saves all of them on the stack when it binds a function at its first
// call, as a thread's end does after the last wipe of its stack.
void clear_vector_registers();
// Overwrites the stack below the caller: sector routines keep blocks of plaintext in
// locals that nothing else would overwrite before the next request. The registers go
// first, so nothing that saves them later puts plaintext back.
void wipe_stack();
// The same for a requesting thread after a read it decrypted: one sector routine's
// locals, far less than a worker's many transfers leave.
void wipe_small_stack();

// Whole-length positional I/O; a short transfer at the end of the file is a failure,
// since the image must lie inside the host file.
bool host_transfer(int fd, bool write, uint8_t* buffer, size_t length, uint64_t offset);

// Polls of a hand-over before the waiter sleeps in the kernel: a few microseconds at most,
// counted rather than timed, so a waiter never reads the clock in a loop and a busy
// processor loses next to nothing to it.
constexpr int HANDOVER_POLLS = 64;

inline void relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Acquires a semaphore, polling it a bounded number of times before sleeping on it.
template <typename SEMAPHORE>
void acquire_soon(SEMAPHORE& s) {
    for (int i = 0; i < HANDOVER_POLLS; ++i) {
        if (s.try_acquire()) return;
        relax();
    }
    s.acquire();
}

// io_getevents that first watches the completion ring a bounded number of times: a host
// transfer often completes within the time it takes to put a sleeping thread back on a
// processor. The watching makes no system call and reads no clock; then the thread
// sleeps in the kernel until min_nr events are in.
long get_events_soon(unsigned long context, long min_nr, long max_nr, io_event* events);

// Submits count transfers, as many calls as the kernel needs; answers how many it took
// (fewer when it refused the rest).
size_t submit_blocks(unsigned long context, iocb** list, size_t count);

// Waits for count submitted transfers of the context to complete, handing each
// completion to on_event as it comes. False when the context became unusable: the
// transfers not yet handed over can no longer be waited for.
template <typename ON_EVENT>
bool reap_events(unsigned long context, size_t count, ON_EVENT on_event) {
    while (count > 0) {
        io_event events[VDISK_TRANSFER_SLOTS];
        const long got = get_events_soon(context, 1, static_cast<long>(std::min<size_t>(count, VDISK_TRANSFER_SLOTS)), events);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (long e = 0; e < got; ++e) on_event(events[e]);
        count -= static_cast<size_t>(got);
    }
    return true;
}

// One host transfer of a kernel I/O context; data comes back with its completion.
void prepare_block(iocb& cb, bool write, int fd, uint8_t* buffer, size_t bytes, uint64_t host_offset, uint64_t data);

}  // namespace vdisk_worker
