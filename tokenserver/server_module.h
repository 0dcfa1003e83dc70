// The life of the token server process: how many references hold it, whether it runs as a
// service, and the way out. Clients hold the server with Attach and release it with Detach
// (or by leaving the bus); the server object holds one reference of its own until
// AllowTermination is set. Outside service mode the process ends when the count reaches 0.
#pragma once

#include <functional>

class C_SERVER_MODULE {
public:
    explicit C_SERVER_MODULE(std::function<void()> quit) : quit_(std::move(quit)) {}

    void lock() { ++locks_; }
    // Drops one reference; the last one ends a process that is not a service.
    void unlock();
    int lock_count() const { return locks_; }

    bool service_mode() const { return service_mode_; }
    void set_service_mode(bool on) { service_mode_ = on; }

private:
    std::function<void()> quit_;
    int locks_ = 0;
    bool service_mode_ = false;
};
