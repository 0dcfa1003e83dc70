// An X display that does not answer (a stale DISPLAY, as ssh and sudo leave one), that the
// test has found free and holds while it runs: its lock file /tmp/.X<n>-lock names this
// process, and an X server refuses a display whose lock names a live process, so nothing
// starts answering there meanwhile. Never a fixed number: another session or an X server on
// the machine may be on any of them.
//
//   vmk_test::StaleDisplay stale;
//   ASSERT_TRUE(stale.held()) << stale.why();
//   setenv("DISPLAY", stale.name().c_str(), 1);
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace vmk_test {

class StaleDisplay {
public:
    StaleDisplay() {
        // Far above the numbers desktops and xvfb-run take (0 up, 99 down); the start is
        // spread by process so that tests side by side rarely try the same one.
        constexpr int first = 300, count = 700;
        const int start = static_cast<int>(::getpid() % count);
        for (int i = 0; i < count && number_ < 0; ++i) try_number(first + (start + i) % count);
        if (number_ < 0 && why_.empty()) why_ = "no free display between :300 and :999";
    }
    ~StaleDisplay() {
        if (number_ >= 0) ::unlink(lock_path(number_).c_str());
    }
    StaleDisplay(const StaleDisplay&) = delete;
    StaleDisplay& operator=(const StaleDisplay&) = delete;

    bool held() const { return number_ >= 0; }
    // ":<n>", for DISPLAY; empty when none is held.
    std::string name() const { return held() ? ":" + std::to_string(number_) : std::string(); }
    // Why none is held.
    const std::string& why() const { return why_; }

private:
    static std::string lock_path(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
    static std::string socket_path(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

    // Whether something listens where a client of display n connects: the abstract socket
    // (seen across mount namespaces) and the socket file.
    static bool answered(int n) {
        const std::string path = socket_path(n);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return true;  // a live server, or one that died: not free
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::close(fd);
        return connected;
    }

    void try_number(int n) {
        if (answered(n)) return;
        // Written whole under another name, then linked into place, as the X server does:
        // whoever reads the lock finds our pid, never a half-written file.
        char temp[] = "/tmp/.vmk-stale-display-XXXXXX";
        const int fd = ::mkstemp(temp);
        if (fd < 0) {
            why_ = std::string("no lock file can be made in /tmp: ") + std::strerror(errno);
            return;
        }
        char pid[16];
        // The X server's own form: the pid right-aligned in ten characters and a newline.
        const int length = std::snprintf(pid, sizeof pid, "%10ld\n", static_cast<long>(::getpid()));
        const bool written = ::write(fd, pid, static_cast<size_t>(length)) == length;
        ::fchmod(fd, 0444);
        ::close(fd);
        const bool linked = written && ::link(temp, lock_path(n).c_str()) == 0;
        ::unlink(temp);
        if (!linked) return;
        // A server that took the number between the look and the lock holds it now.
        if (answered(n)) {
            ::unlink(lock_path(n).c_str());
            return;
        }
        number_ = n;
    }

    int number_ = -1;
    std::string why_;
};

}  // namespace vmk_test
