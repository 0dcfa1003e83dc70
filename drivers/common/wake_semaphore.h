// A counting semaphore whose waiters go to sleep in the kernel as soon as their caller's
// own short poll is over. The standard library's first yields the processor a few times,
// and on a busy machine every yield hands a whole time slice to another process: a disk
// request that passes three threads then waits milliseconds instead of microseconds.
//
// The count and the number of sleepers share one word, so a release learns whether anyone
// sleeps from the same step that raises the count. After that step it touches nothing of
// the semaphore: the waiter may already have taken the count and freed it (a request's
// semaphore lives with its caller). The kernel's wake-up takes only the address.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

class C_WAKE_SEMAPHORE {
public:
    explicit C_WAKE_SEMAPHORE(int initial = 0) : word_(static_cast<uint32_t>(initial > 0 ? initial : 0)) {}
    C_WAKE_SEMAPHORE(const C_WAKE_SEMAPHORE&) = delete;
    C_WAKE_SEMAPHORE& operator=(const C_WAKE_SEMAPHORE&) = delete;

    bool try_acquire() {
        uint64_t w = word_.load(std::memory_order_relaxed);
        while (count(w) > 0)
            if (word_.compare_exchange_weak(w, w - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
        return false;
    }

    void acquire() {
        while (!try_acquire()) {
            // Counted first, so a release that comes before the sleep sees a sleeper; the
            // kernel sleeps only while the count is still 0.
            const uint64_t w = word_.fetch_add(k_sleeper) + k_sleeper;
            if (count(w) == 0) ::syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            word_.fetch_sub(k_sleeper);
        }
    }

    void release() {
        int* const wake = futex_word();
        if (word_.fetch_add(1, std::memory_order_release) >= k_sleeper)
            ::syscall(SYS_futex, wake, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

private:
    static constexpr uint64_t k_sleeper = uint64_t{1} << 32;
    static uint32_t count(uint64_t w) { return static_cast<uint32_t>(w); }
    // The count is the word's low half, which the kernel compares while a waiter sleeps.
    int* futex_word() { return reinterpret_cast<int*>(&word_); }

    static_assert(std::endian::native == std::endian::little, "the count must be the word's first half");
    static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) && std::atomic<uint64_t>::is_always_lock_free);
    std::atomic<uint64_t> word_;
};
