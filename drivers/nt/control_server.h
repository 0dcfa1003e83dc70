// The control sockets of the units: one SOCK_SEQPACKET socket <dev folder>/<unit name>
// per unit, served by one thread per connection. Peers of another user are refused.
#pragma once

#include <string>
#include <vector>

#include "drivers/common/socket_server.h"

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
    C_VDISK_DRIVER& driver_;
    C_SOCKET_SERVER sockets_;
    bool stopped_ = false;
};

// Answers one framed request; used by the server and by tests that speak the protocol
// without a socket. Returns the framed answer.
std::vector<unsigned char> answer_request(C_VDISK_UNIT& unit, const unsigned char* packet, size_t length,
                                          bool truncated);
