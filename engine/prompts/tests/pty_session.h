// A child process on a pseudo-terminal of its own (its controlling terminal, so Ctrl-C
// typed there interrupts it), for the prompts that read from a person at a terminal. The
// test types answers after the texts it waits for and reads everything the terminal
// showed; the child reports back through a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace vmk_test {

class C_PTY_CHILD {
public:
    // Runs work in the child with standard input, output and error on the terminal; what
    // it returns is sent back through report().
    explicit C_PTY_CHILD(const std::function<std::string()>& work) {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        int report[2];
        if (::pipe(report) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(master_);
            ::close(report[0]);
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) ::dup2(slave_, fd);
            const std::string out = work();
            (void)!::write(report[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(report[1]);
        report_ = report[0];
    }
    ~C_PTY_CHILD() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, report_})
            if (fd >= 0) ::close(fd);
    }
    bool started() const { return pid_ > 0; }

    // Reads what the terminal shows until it holds the text (false after a minute without it).
    bool wait_for(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (shown_.find(text, seen_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                char buffer[512];
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n <= 0) return false;
                shown_.append(buffer, static_cast<size_t>(n));
            }
        }
        seen_ = shown_.find(text, seen_) + text.size();
        return true;
    }
    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

    // Waits for the child's end: its report, and its wait status.
    std::string finish(int* status) {
        std::string out;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(report_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
        ::waitpid(pid_, status, 0);
        ended_ = true;
        // What the terminal showed after the last text waited for.
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) {
            n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            shown_.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    const std::string& shown() const { return shown_; }
    // Whether the terminal echoes what is typed (as the child left it).
    bool echoes() const {
        termios t{};
        return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }

private:
    int master_ = -1, slave_ = -1, report_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string shown_;
    size_t seen_ = 0;
};

}  // namespace vmk_test
