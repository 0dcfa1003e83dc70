#include "drivers/common/daemon_memory.h"

#include <malloc.h>

#include <cerrno>
#include <ctime>

namespace {

// While work goes on, memory is given back every second; a daemon with nothing to do
// looks less often.
constexpr time_t BUSY_LOOK_SECONDS = 1;
constexpr time_t IDLE_LOOK_SECONDS = 4;

}  // namespace

void give_back_free_memory() { malloc_trim(0); }

int wait_for_stop_signal(const sigset_t& stop_signals, const std::function<uint64_t()>& work_mark) {
    uint64_t seen = work_mark();
    bool busy = false;
    for (;;) {
        const timespec every{busy ? BUSY_LOOK_SECONDS : IDLE_LOOK_SECONDS, 0};
        const int sig = sigtimedwait(&stop_signals, nullptr, &every);
        if (sig > 0) return sig;
        if (errno != EAGAIN) continue;  // EINTR: another signal came in
        const uint64_t now = work_mark();
        busy = now != seen;
        if (busy) give_back_free_memory();
        seen = now;
    }
}
