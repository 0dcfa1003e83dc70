/*
 * Turns three signals into a number that a job can poll. The constructor clears it and puts the
 * handler in, and the destructor restores what was saved. A second signal overwrites the first.
 */
#include "platform/processes/cancel_signals.h"

#include <signal.h>

#include <atomic>
#include <iterator>

namespace {

constexpr int k_cancel_signals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

struct sigaction g_previous[std::size(k_cancel_signals)];
bool g_installed[std::size(k_cancel_signals)] = {};

void note_signal(int signal_number) { g_received.store(signal_number); }

}  // namespace

C_CANCEL_SIGNALS::C_CANCEL_SIGNALS() {
    // Cleared before the first handler goes in, so a signal arriving during the loop is kept.
    g_received.store(0);
    for (size_t i = 0; i < std::size(k_cancel_signals); ++i) {
        g_installed[i] = false;
        struct sigaction current {};
        if (::sigaction(k_cancel_signals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        // Restartable system calls resume after the handler, so a job blocked in one sees the
        // signal only at its next poll.
        action.sa_flags = SA_RESTART;
        g_installed[i] = ::sigaction(k_cancel_signals[i], &action, &g_previous[i]) == 0;
    }
}

C_CANCEL_SIGNALS::~C_CANCEL_SIGNALS() {
    for (size_t i = 0; i < std::size(k_cancel_signals); ++i)
        if (g_installed[i]) ::sigaction(k_cancel_signals[i], &g_previous[i], nullptr);
}

int C_CANCEL_SIGNALS::received() { return g_received.load(); }
