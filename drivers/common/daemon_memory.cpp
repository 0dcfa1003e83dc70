#include "drivers/common/daemon_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// While work goes on, memory is looked at four times a second: between two looks a FAT
// drive's cache turnover grows the daemon by what it frees in that time, and once a second
// let it reach a quarter past its budget. Work's mark moves once a second at most, so the
// daemon counts as busy for two seconds after it last moved; one with nothing to do looks
// less often.
constexpr long BUSY_LOOK_NANOSECONDS = 250'000'000;
constexpr int BUSY_LOOKS = 8;
constexpr time_t IDLE_LOOK_SECONDS = 4;

size_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%lu %lu", &size, &resident) == 2;
    std::fclose(f);
    return read ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

void give_back_free_memory() { malloc_trim(0); }

int wait_for_stop_signal(const sigset_t& stop_signals, const std::function<S_DAEMON_WORK()>& work) {
    uint64_t seen = work().mark;
    int quiet_looks = BUSY_LOOKS;
    for (;;) {
        const bool busy = quiet_looks < BUSY_LOOKS;
        const timespec every = busy ? timespec{0, BUSY_LOOK_NANOSECONDS} : timespec{IDLE_LOOK_SECONDS, 0};
        const int sig = sigtimedwait(&stop_signals, nullptr, &every);
        if (sig > 0) return sig;
        if (errno != EAGAIN) continue;  // EINTR: another signal came in
        const S_DAEMON_WORK now = work();
        if (now.mark != seen)
            quiet_looks = 0;
        else if (quiet_looks < BUSY_LOOKS)
            ++quiet_looks;
        if (quiet_looks < BUSY_LOOKS && resident_bytes() > now.budget) give_back_free_memory();
        seen = now.mark;
    }
}
