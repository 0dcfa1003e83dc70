// The login manager's signals on the system bus: a session of this user ending, a new one,
// the system about to shut down or to sleep. A delay lock on sleep holds the system's
// standby back until the program has done what it must first (or the login manager's own
// limit runs out). Other users' sessions do not count. Only signals sent
// by the owner of the login manager's own bus name count, so no other program can fake
// them. Handlers run in the program's Qt event loop; without a system bus nothing arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class LoginManagerWatch {
public:
    std::function<void()> on_session_new;
    std::function<void()> on_session_removed;
    std::function<void(bool starting)> on_prepare_for_shutdown;
    // true: the system goes to sleep (after every delay lock is given back); false: it woke.
    std::function<void(bool sleeping)> on_prepare_for_sleep;

    LoginManagerWatch();
    ~LoginManagerWatch();
    LoginManagerWatch(const LoginManagerWatch&) = delete;
    LoginManagerWatch& operator=(const LoginManagerWatch&) = delete;

    // False when there is no system bus.
    bool start();

    // Takes a delay lock on sleep, unless one is held already; false when the login manager
    // refuses it or cannot be reached.
    bool hold_sleep_delay(const char* who, const char* why);
    void release_sleep_delay();
    bool holds_sleep_delay() const;

    // This process's session as the login manager sees it: whether it counts as idle and
    // since when (microseconds of the real-time clock). False when it cannot say.
    static bool session_idle(bool* idle, uint64_t* since_us);

private:
    struct IMPL;
    std::unique_ptr<IMPL> impl_;
};
