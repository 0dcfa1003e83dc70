#include "drivers/common/daemon_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// While work goes on, memory is looked at every second; a daemon with nothing to do looks
// less often.
constexpr time_t BUSY_LOOK_SECONDS = 1;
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
    bool busy = false;
    for (;;) {
        const timespec every{busy ? BUSY_LOOK_SECONDS : IDLE_LOOK_SECONDS, 0};
        const int sig = sigtimedwait(&stop_signals, nullptr, &every);
        if (sig > 0) return sig;
        if (errno != EAGAIN) continue;  // EINTR: another signal came in
        const S_DAEMON_WORK now = work();
        busy = now.mark != seen;
        if (busy && resident_bytes() > now.budget) give_back_free_memory();
        seen = now.mark;
    }
}
