// The login manager's signals on the system bus: a session of this user ending, a new one,
// and the system about to shut down. Other users' sessions do not count. Only signals sent
// by the owner of the login manager's own bus name count, so no other program can fake
// them. Handlers run in the program's Qt event loop; without a system bus nothing arrives.
#pragma once

#include <functional>
#include <memory>

class LoginManagerWatch {
public:
    std::function<void()> on_session_new;
    std::function<void()> on_session_removed;
    std::function<void(bool starting)> on_prepare_for_shutdown;

    LoginManagerWatch();
    ~LoginManagerWatch();
    LoginManagerWatch(const LoginManagerWatch&) = delete;
    LoginManagerWatch& operator=(const LoginManagerWatch&) = delete;

    // False when there is no system bus.
    bool start();

private:
    struct IMPL;
    std::unique_ptr<IMPL> impl_;
};
