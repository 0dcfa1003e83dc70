// The control sockets of the units: one SOCK_SEQPACKET socket <dev folder>/<unit name>
// per unit, served by one thread per connection. Peers of another user are refused.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class C_VDISK_DRIVER;
class C_VDISK_UNIT;

class C_CONTROL_SERVER {
public:
    C_CONTROL_SERVER(C_VDISK_DRIVER& driver, std::string dev_folder);
    ~C_CONTROL_SERVER();

    // Opens the sockets of every unit there is and starts answering.
    bool start();
    // A socket for a unit made later.
    bool add_unit(C_VDISK_UNIT* unit);
    void stop();

private:
    struct LISTENER {
        int fd;
        C_VDISK_UNIT* unit;
        std::string path;
    };
    struct CONNECTION {
        int fd;
        bool finished = false;
        std::thread thread;
    };
    void accept_loop();
    void serve(CONNECTION* connection, C_VDISK_UNIT* unit);
    void reap_finished();

    C_VDISK_DRIVER& driver_;
    std::string dev_folder_;
    std::mutex lock_;
    std::vector<LISTENER> listeners_;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    std::list<CONNECTION> connections_;
    std::atomic<bool> stopping_{false};
};

// Answers one framed request; used by the server and by tests that speak the protocol
// without a socket. Returns the framed answer.
std::vector<unsigned char> answer_request(C_VDISK_UNIT& unit, const unsigned char* packet, size_t length,
                                          bool truncated);
