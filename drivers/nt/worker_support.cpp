/*
 * Moves data between buffers and the host file, either with blocking positional calls or through a
 * kernel I/O context, and clears what such work leaves in registers and on the stack. On the
 * context path a block is filled by prepare_block, started by submit_blocks and collected by
 * get_events_soon, which peeks at the completion ring before it enters the kernel. Nothing here
 * keeps state between calls; contexts, descriptors and buffers belong to the caller.
 */
#include "drivers/nt/worker_support.h"

#include <openssl/crypto.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

#if defined(__x86_64__)
// Kept out of line with its own target, so AVX-512 instructions run only after the processor check
// in clear_vector_registers.
__attribute__((target("avx512f"), noinline)) void clear_upper_vector_registers() {
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
        :
        :
        : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
          "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#endif

// The completion ring the kernel maps at a kernel I/O context's address: events wait
// between head and tail, so a completion can be seen without a system call.
struct AIO_RING {
    unsigned id;
    unsigned nr;
    unsigned head;
    unsigned tail;
    unsigned magic;
};
constexpr unsigned AIO_RING_MAGIC = 0xa10a10a1;

bool events_waiting(unsigned long context) {
    const auto* ring = reinterpret_cast<const AIO_RING*>(context);
    if (ring->magic != AIO_RING_MAGIC) return true;  // unknown layout: ask the kernel
    // Unequal indexes mean at least one completion is queued: head 3 and tail 5 leave two.
    return __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE) != __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
}

}  // namespace

namespace vdisk_worker {

__attribute__((noinline)) void clear_vector_registers() {
#if defined(__x86_64__)
    // vzeroall reaches registers 0 to 15 only, so 16 to 31 need this separate step.
    if (__builtin_cpu_supports("avx512f")) clear_upper_vector_registers();
    if (__builtin_cpu_supports("avx")) {
        asm volatile("vzeroall"
                     :
                     :
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                       "xmm12", "xmm13", "xmm14", "xmm15");
        return;
    }
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15");
#endif
}

__attribute__((noinline)) void wipe_stack() {
    clear_vector_registers();
    // The function must not be inlined: its own frame then lands on the stack that finished calls
    // used, and the array covers 64 KiB of it.
    uint8_t area[64 * 1024];
    OPENSSL_cleanse(area, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

__attribute__((noinline)) void wipe_small_stack() {
    clear_vector_registers();
    uint8_t area[16 * 1024];
    OPENSSL_cleanse(area, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

bool host_transfer(int fd, bool write, uint8_t* buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write ? ::pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset + done))
                                : ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file, which would otherwise loop forever. On failure, part of the
        // range may already have been transferred.
        if (n <= 0) return false;
        // If 1536 of 4096 bytes arrive, the next call asks for the remaining 2560 at offset +
        // 1536.
        done += static_cast<size_t>(n);
    }
    return true;
}

long get_events_soon(unsigned long context, long min_nr, long max_nr, io_event* events) {
    for (int i = 0; i < HANDOVER_POLLS && !events_waiting(context); ++i) relax();
    // The ring is only read above; this call is what takes events off it. With no timeout it may
    // sleep, and an interrupted wait returns -1 with EINTR, which reap_events retries.
    return ::syscall(SYS_io_getevents, context, min_nr, max_nr, events, nullptr);
}

size_t submit_blocks(unsigned long context, iocb** list, size_t count) {
    size_t submitted = 0;
    while (submitted < count) {
        // The kernel may accept just the front of the list: with 5 of 8 taken, the next call
        // passes list + 5 and a count of 3.
        const long n = ::syscall(SYS_io_submit, context, static_cast<long>(count - submitted), list + submitted);
        if (n < 0 && errno == EINTR) continue;
        // Blocks from list[submitted] on were never started, so the caller must wait for the
        // returned number, not for count.
        if (n <= 0) break;
        submitted += static_cast<size_t>(n);
    }
    return submitted;
}

void prepare_block(iocb& cb, bool write, int fd, uint8_t* buffer, size_t bytes, uint64_t host_offset, uint64_t data) {
    // Clears the flags and reserved fields too, so nothing left from an earlier use of the block
    // reaches the kernel.
    std::memset(&cb, 0, sizeof cb);
    cb.aio_data = data;
    cb.aio_lio_opcode = write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
    cb.aio_fildes = static_cast<uint32_t>(fd);
    // Only the address is stored, so the buffer must stay allocated until the completion is in.
    cb.aio_buf = reinterpret_cast<uintptr_t>(buffer);
    cb.aio_nbytes = bytes;
    cb.aio_offset = static_cast<int64_t>(host_offset);
}

}  // namespace vdisk_worker
