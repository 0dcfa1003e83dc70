#include "platform/processes/terminal_input.h"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// The terminal's state while echo is off, for the signal handler to give back.
struct termios g_saved;
volatile sig_atomic_t g_echo_off = 0;

constexpr int k_signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP};
struct sigaction g_old_actions[sizeof k_signals / sizeof k_signals[0]];

void restore_and_reraise(int signal_number) {
    if (g_echo_off) {
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved);
        g_echo_off = 0;
    }
    const char line_break = '\n';
    (void)!::write(STDERR_FILENO, &line_break, 1);
    for (size_t i = 0; i < sizeof k_signals / sizeof k_signals[0]; ++i)
        if (k_signals[i] == signal_number) ::sigaction(signal_number, &g_old_actions[i], nullptr);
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

// One line from the descriptor: the bytes up to "\n", without it and without a "\r"
// before it. A line longer than the buffer is read to its end and refused.
SECRET_READ read_line(int fd, char* buffer, size_t size) {
    if (!buffer || size == 0) return SECRET_READ::failed;
    size_t used = 0;
    bool overflow = false;
    bool got_any = false;
    for (;;) {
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

SECRET_READ read_secret_from_terminal(const char* prompt, char* buffer, size_t size) {
    struct termios quiet;
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return SECRET_READ::failed;
    quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof k_signals / sizeof k_signals[0]; ++i)
        ::sigaction(k_signals[i], &action, &g_old_actions[i]);

    g_echo_off = 1;
    SECRET_READ result = SECRET_READ::failed;
    // Echo goes off before the prompt shows, so nothing typed in answer to it is echoed;
    // what was typed before it is dropped.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) {
        if (prompt) write_all(STDERR_FILENO, prompt);
        result = read_line(STDIN_FILENO, buffer, size);
    }
    if (g_echo_off) {
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved);
        g_echo_off = 0;
    }
    for (size_t i = 0; i < sizeof k_signals / sizeof k_signals[0]; ++i)
        ::sigaction(k_signals[i], &g_old_actions[i], nullptr);
    // Echo was off, so the person's Enter left the cursor on the prompt's line.
    write_all(STDERR_FILENO, "\n");
    return result;
}

SECRET_READ read_line_from_stdin(char* buffer, size_t size) { return read_line(STDIN_FILENO, buffer, size); }
