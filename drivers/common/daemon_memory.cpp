#include "drivers/common/daemon_memory.h"

#include <malloc.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr int MAPPED_FROM = 64 * 1024;
constexpr time_t LOOK_EVERY_SECONDS = 5;

}  // namespace

void tune_daemon_memory() {
    // A fixed threshold also keeps the allocator from raising it after the first large
    // block is freed, which would send every later block into the pools again.
    mallopt(M_MMAP_THRESHOLD, MAPPED_FROM);
}

void give_back_free_memory() { malloc_trim(0); }

int wait_for_stop_signal(const sigset_t& stop_signals, const std::function<uint64_t()>& work_mark) {
    uint64_t seen = work_mark();
    for (;;) {
        const timespec every{LOOK_EVERY_SECONDS, 0};
        const int sig = sigtimedwait(&stop_signals, nullptr, &every);
        if (sig > 0) return sig;
        if (errno != EAGAIN) continue;  // EINTR: another signal came in
        const uint64_t now = work_mark();
        if (now != seen) give_back_free_memory();
        seen = now;
    }
}
