// A counting semaphore whose waiters go to sleep in the kernel as soon as their caller's
// own short poll is over. The standard library's first yields the processor a few times,
// and on a busy machine every yield hands a whole time slice to another process: a disk
// request that passes three threads then waits milliseconds instead of microseconds.
#pragma once

#include <atomic>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

class C_WAKE_SEMAPHORE {
public:
    explicit C_WAKE_SEMAPHORE(int initial = 0) : count_(initial) {}
    C_WAKE_SEMAPHORE(const C_WAKE_SEMAPHORE&) = delete;
    C_WAKE_SEMAPHORE& operator=(const C_WAKE_SEMAPHORE&) = delete;

    bool try_acquire() {
        int c = count_.load(std::memory_order_relaxed);
        while (c > 0)
            if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
        return false;
    }

    void acquire() {
        while (!try_acquire()) {
            // Counted first, so a release that comes before the sleep sees a sleeper; the
            // kernel sleeps only while the count is still what was read.
            sleepers_.fetch_add(1);
            const int c = count_.load();
            if (c <= 0) ::syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, c, nullptr, nullptr, 0);
            sleepers_.fetch_sub(1);
        }
    }

    void release() {
        count_.fetch_add(1);
        if (sleepers_.load() > 0) ::syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

private:
    int* futex_word() { return reinterpret_cast<int*>(&count_); }

    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    std::atomic<int> count_;
    std::atomic<int> sleepers_{0};
};
