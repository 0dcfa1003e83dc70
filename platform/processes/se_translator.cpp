#include "platform/processes/se_translator.h"

#include <csignal>
#include <cstring>
#include <mutex>
#include <ucontext.h>

namespace {

thread_local SE_TRANSLATOR t_translator = nullptr;

constexpr int k_fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[sizeof k_fault_signals / sizeof k_fault_signals[0]];
std::once_flag g_installed;

int slot_of(int sig) {
    for (size_t i = 0; i < sizeof k_fault_signals / sizeof k_fault_signals[0]; ++i)
        if (k_fault_signals[i] == sig) return static_cast<int>(i);
    return -1;
}

unsigned code_of(int sig, const siginfo_t* info) {
    switch (sig) {
        case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
        case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
        case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
        case SIGFPE:
            if (info->si_code == FPE_INTDIV) return EXCEPTION_INT_DIVIDE_BY_ZERO;
            if (info->si_code == FPE_FLTDIV) return EXCEPTION_FLT_DIVIDE_BY_ZERO;
            return EXCEPTION_OTHER_FAULT;
        default: return EXCEPTION_OTHER_FAULT;
    }
}

const void* instruction_of(const siginfo_t* info, const void* context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    (void)info;
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return info->si_addr;  // the fault address: the nearest this platform offers
#endif
}

// Hands a fault outside every scope to whoever had the signal before (a sanitizer, the
// runtime), or back to the default action.
void pass_on(int sig, siginfo_t* info, void* context) {
    const struct sigaction& before = g_previous[slot_of(sig)];
    if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction) {
            before.sa_sigaction(sig, info, context);
            return;
        }
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
        return;
    }
    // Default action: put it back; a fault then repeats on return and ends the process,
    // a signal sent by kill is raised again.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (info->si_code <= 0) ::raise(sig);
}

void on_fault(int sig, siginfo_t* info, void* context) {
    const SE_TRANSLATOR translator = t_translator;
    // Only faults the processor raised are translated; a signal another process sent is
    // not an exception of this thread's code.
    if (!translator || info->si_code <= 0) {
        pass_on(sig, info, context);
        return;
    }
    translator(code_of(sig, info), instruction_of(info, context));
}

void install_handlers() {
    for (size_t i = 0; i < sizeof k_fault_signals / sizeof k_fault_signals[0]; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_fault;
        // NODEFER: the handler leaves by throwing, so the signal must not stay blocked.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        ::sigaction(k_fault_signals[i], &sa, &g_previous[i]);
    }
}

}  // namespace

SE_TRANSLATOR set_se_translator(SE_TRANSLATOR translator) {
    if (translator) std::call_once(g_installed, install_handlers);
    const SE_TRANSLATOR previous = t_translator;
    t_translator = translator;
    return previous;
}

void se_translator(unsigned code, const void* where) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: throw access_violation(where);
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_DIVIDE_BY_ZERO: throw divide_by_zero(where);
        default: throw structured_exception(where);
    }
}

void C_SE_SCOPE::install() { previous_ = set_se_translator(se_translator); }

C_SE_SCOPE::~C_SE_SCOPE() { set_se_translator(previous_); }
