#include "platform/processes/terminal_input.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

namespace {

// The terminal's state while echo is off, for the signal handlers to give back.
struct termios g_saved;
volatile sig_atomic_t g_echo_off = 0;
// The stop signal that arrived while a secret was being read, or 0.
volatile sig_atomic_t g_interrupted = 0;

// A person's Ctrl-C, or the system asking the process to stop: the question is cancelled
// and the program ends as after any cancel, with the terminal given back.
constexpr int k_cancel_signals[] = {SIGINT, SIGTERM, SIGHUP};
// Quit and stop keep their own meaning, with the terminal given back first.
constexpr int k_other_signals[] = {SIGQUIT, SIGTSTP};
struct sigaction g_old_cancel[std::size(k_cancel_signals)];
bool g_cancel_installed[std::size(k_cancel_signals)] = {};
struct sigaction g_old_other[std::size(k_other_signals)];

void give_terminal_back() {
    if (g_echo_off) {
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved);
        g_echo_off = 0;
    }
}

void note_cancel(int signal_number, siginfo_t* info, void* context) {
    give_terminal_back();
    g_interrupted = signal_number;
    // Whoever handled the signal before (a job's own cancel) hears of it too.
    for (size_t i = 0; i < std::size(k_cancel_signals); ++i) {
        if (k_cancel_signals[i] != signal_number) continue;
        const struct sigaction& old = g_old_cancel[i];
        if (old.sa_flags & SA_SIGINFO) {
            if (old.sa_sigaction) old.sa_sigaction(signal_number, info, context);
        } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler) {
            old.sa_handler(signal_number);
        }
    }
}

void restore_and_reraise(int signal_number) {
    give_terminal_back();
    const char line_break = '\n';
    (void)!::write(STDERR_FILENO, &line_break, 1);
    for (size_t i = 0; i < std::size(k_other_signals); ++i)
        if (k_other_signals[i] == signal_number) ::sigaction(signal_number, &g_old_other[i], nullptr);
    ::raise(signal_number);
}

void write_all(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Waits for input on fd with the stop signals let through only while waiting (they are
// blocked otherwise, so one cannot slip in between the check and the wait); false once
// one of them has arrived.
bool wait_for_input(int fd, const sigset_t* wait_mask) {
    if (!wait_mask) return true;
    for (;;) {
        if (g_interrupted) return false;
        struct pollfd p {};
        p.fd = fd;
        p.events = POLLIN;
        const int n = ::ppoll(&p, 1, nullptr, wait_mask);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the read that follows reports it
    }
}

// One line from the descriptor: the bytes up to "\n", without it and without a "\r"
// before it. A line longer than the buffer is read to its end and refused. With a wait
// mask, a stop signal while waiting ends the read as interrupted.
SECRET_READ read_line(int fd, char* buffer, size_t size, const sigset_t* wait_mask = nullptr) {
    if (!buffer || size == 0) return SECRET_READ::failed;
    size_t used = 0;
    bool overflow = false;
    bool got_any = false;
    for (;;) {
        if (!wait_for_input(fd, wait_mask)) {
            OPENSSL_cleanse(buffer, size);
            buffer[0] = '\0';
            return SECRET_READ::interrupted;
        }
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            OPENSSL_cleanse(buffer, size);
            return SECRET_READ::failed;
        }
        if (n == 0) {
            if (!got_any) {
                buffer[0] = '\0';
                return SECRET_READ::ended;
            }
            break;
        }
        got_any = true;
        if (c == '\n') break;
        if (used + 1 < size) buffer[used++] = c;
        else overflow = true;
    }
    if (overflow) {
        OPENSSL_cleanse(buffer, size);
        buffer[0] = '\0';
        return SECRET_READ::too_long;
    }
    if (used > 0 && buffer[used - 1] == '\r') --used;
    buffer[used] = '\0';
    return used ? SECRET_READ::entered : SECRET_READ::empty;
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

namespace {

SECRET_READ read_from_terminal(const char* prompt, char* buffer, size_t size, bool echo) {
    struct termios quiet;
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return SECRET_READ::failed;
    quiet = g_saved;
    if (!echo) quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;

    // The stop signals are held back except while waiting for the person (see
    // wait_for_input); one the process was started to ignore stays ignored.
    g_interrupted = 0;
    sigset_t blocked, wait_mask;
    sigemptyset(&blocked);
    struct sigaction cancel;
    std::memset(&cancel, 0, sizeof cancel);
    cancel.sa_sigaction = note_cancel;
    cancel.sa_flags = SA_SIGINFO;
    sigemptyset(&cancel.sa_mask);
    for (int s : k_cancel_signals) sigaddset(&cancel.sa_mask, s);
    for (size_t i = 0; i < std::size(k_cancel_signals); ++i) {
        g_cancel_installed[i] = false;
        struct sigaction current;
        if (::sigaction(k_cancel_signals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        sigaddset(&blocked, k_cancel_signals[i]);
        g_cancel_installed[i] = ::sigaction(k_cancel_signals[i], &cancel, &g_old_cancel[i]) == 0;
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, &wait_mask);
    const sigset_t outer_mask = wait_mask;
    // A signal the caller holds back itself stays held back while waiting too.
    for (size_t i = 0; i < std::size(k_cancel_signals); ++i)
        if (g_cancel_installed[i] && !sigismember(&outer_mask, k_cancel_signals[i]))
            sigdelset(&wait_mask, k_cancel_signals[i]);

    struct sigaction other;
    std::memset(&other, 0, sizeof other);
    other.sa_handler = restore_and_reraise;
    sigemptyset(&other.sa_mask);
    for (size_t i = 0; i < std::size(k_other_signals); ++i) ::sigaction(k_other_signals[i], &other, &g_old_other[i]);

    g_echo_off = 1;
    SECRET_READ result = SECRET_READ::failed;
    // Echo goes off before the prompt shows, so nothing typed in answer to it is echoed;
    // what was typed before it is dropped (an answer too: it was not to this question).
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) {
        if (prompt) write_all(STDERR_FILENO, prompt);
        result = read_line(STDIN_FILENO, buffer, size, &wait_mask);
    }
    give_terminal_back();
    for (size_t i = 0; i < std::size(k_other_signals); ++i) ::sigaction(k_other_signals[i], &g_old_other[i], nullptr);
    for (size_t i = 0; i < std::size(k_cancel_signals); ++i)
        if (g_cancel_installed[i]) ::sigaction(k_cancel_signals[i], &g_old_cancel[i], nullptr);
    // A stop signal that came after the line was read is not lost: the old handling
    // meets it once the mask is lifted.
    ::pthread_sigmask(SIG_SETMASK, &outer_mask, nullptr);
    // With echo off the person's Enter left the cursor on the prompt's line, and so does
    // a line never ended (Ctrl-D, Ctrl-C) with echo on.
    const bool enter_echoed =
        echo && (result == SECRET_READ::entered || result == SECRET_READ::empty || result == SECRET_READ::too_long);
    if (!enter_echoed) write_all(STDERR_FILENO, "\n");
    return result;
}

}  // namespace

SECRET_READ read_secret_from_terminal(const char* prompt, char* buffer, size_t size) {
    return read_from_terminal(prompt, buffer, size, false);
}

SECRET_READ read_answer_from_terminal(const char* prompt, char* buffer, size_t size) {
    return read_from_terminal(prompt, buffer, size, true);
}

SECRET_READ read_line_from_stdin(char* buffer, size_t size) { return read_line(STDIN_FILENO, buffer, size); }
