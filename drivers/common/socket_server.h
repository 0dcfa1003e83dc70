// The device sockets of a driver daemon: one SOCK_SEQPACKET socket <dev folder>/<name> per
// device, served by one thread per connection, each packet answered by its device's
// handler. Peers of another user are refused; what the packets carried (mount records,
// unlock keys) is wiped from the receive buffer after each one.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Answers one packet (truncated: it was longer than the largest packet taken) with the
// packet to send back.
using DEVICE_HANDLER =
    std::function<std::vector<unsigned char>(const unsigned char* packet, size_t length, bool truncated)>;

class C_SOCKET_SERVER {
public:
    C_SOCKET_SERVER(std::string dev_folder, size_t largest_packet);
    ~C_SOCKET_SERVER();
    C_SOCKET_SERVER(const C_SOCKET_SERVER&) = delete;
    C_SOCKET_SERVER& operator=(const C_SOCKET_SERVER&) = delete;

    // Starts answering on the sockets added so far and on those added later.
    bool start();
    bool add_device(const std::string& name, DEVICE_HANDLER handler);
    // Ends every connection and removes the sockets.
    void stop();

private:
    struct LISTENER {
        int fd;
        std::string path;
        std::shared_ptr<DEVICE_HANDLER> handler;
    };
    struct CONNECTION {
        int fd;
        bool finished = false;
        std::thread thread;
    };
    void accept_loop();
    void serve(CONNECTION* connection, std::shared_ptr<DEVICE_HANDLER> handler);
    void reap_finished();

    std::string dev_folder_;
    size_t largest_packet_;
    std::mutex lock_;
    std::vector<LISTENER> listeners_;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    std::list<CONNECTION> connections_;
    std::atomic<bool> stopping_{false};
};
