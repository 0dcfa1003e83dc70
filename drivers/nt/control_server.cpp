#include "drivers/nt/control_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "drivers/nt/vdisk_driver.h"
#include "engine/common/le.h"

std::vector<unsigned char> answer_request(C_VDISK_UNIT& unit, const unsigned char* packet, size_t length,
                                          bool truncated) {
    VDISK_ANSWER a;
    size_t room = 0;
    if (truncated || length < VDISK_REQUEST_HEAD || vmk::load_le32(packet + 4) != length - VDISK_REQUEST_HEAD) {
        // A request that does not frame its own input is malformed as a whole.
        a.status = VDISK_ERROR_STATUS(VE_DRIVER_BAD_PARAMETER);
    } else {
        const uint32_t code = vmk::load_le32(packet);
        room = std::min<size_t>(vmk::load_le32(packet + 8), VDISK_MAX_OUTPUT);
        a = unit.control(code, packet + VDISK_REQUEST_HEAD, length - VDISK_REQUEST_HEAD, room);
    }
    // Failures carry no data; successes and warnings carry what fits the caller's room.
    const bool error = (a.status >> 30) == 3;
    const size_t bytes = error ? 0 : std::min({a.output.size(), room, static_cast<size_t>(a.information)});
    std::vector<unsigned char> out(VDISK_ANSWER_HEAD + bytes);
    vmk::store_le32(out.data(), a.status);
    vmk::store_le32(out.data() + 4, a.information);
    if (bytes) std::memcpy(out.data() + VDISK_ANSWER_HEAD, a.output.data(), bytes);
    return out;
}

C_CONTROL_SERVER::C_CONTROL_SERVER(C_VDISK_DRIVER& driver, std::string dev_folder)
    : driver_(driver), dev_folder_(std::move(dev_folder)) {}

C_CONTROL_SERVER::~C_CONTROL_SERVER() { stop(); }

bool C_CONTROL_SERVER::add_unit(C_VDISK_UNIT* unit) {
    const std::string path = dev_folder_ + "/" + unit->name();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    ::unlink(path.c_str());
    const mode_t old = ::umask(077);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0;
    ::umask(old);
    if (!ok) {
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    listeners_.push_back({fd, unit, path});
    if (wake_[1] >= 0) (void)!::write(wake_[1], "u", 1);
    return true;
}

bool C_CONTROL_SERVER::start() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    for (C_VDISK_UNIT* u : driver_.units())
        if (!add_unit(u)) return false;
    driver_.on_new_unit = [this](C_VDISK_UNIT* u) { add_unit(u); };
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void C_CONTROL_SERVER::stop() {
    if (stopping_.exchange(true)) return;
    driver_.on_new_unit = nullptr;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        for (CONNECTION& c : connections_)
            if (!c.finished) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (CONNECTION& c : connections_) c.thread.join();
    connections_.clear();
    for (LISTENER& l : listeners_) {
        ::close(l.fd);
        ::unlink(l.path.c_str());
    }
    listeners_.clear();
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void C_CONTROL_SERVER::accept_loop() {
    while (!stopping_) {
        std::vector<pollfd> fds;
        std::vector<C_VDISK_UNIT*> units;
        {
            std::lock_guard<std::mutex> g(lock_);
            fds.push_back({wake_[0], POLLIN, 0});
            units.push_back(nullptr);
            for (const LISTENER& l : listeners_) {
                fds.push_back({l.fd, POLLIN, 0});
                units.push_back(l.unit);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            char drain[16];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
                ::close(c);
                continue;
            }
            reap_finished();
            std::lock_guard<std::mutex> g(lock_);
            CONNECTION& added = connections_.emplace_back();
            added.fd = c;
            added.thread = std::thread([this, connection = &added, u = units[i]] { serve(connection, u); });
        }
    }
}

void C_CONTROL_SERVER::reap_finished() {
    std::list<CONNECTION> done;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            const auto next = std::next(it);
            if (it->finished) done.splice(done.end(), connections_, it);
            it = next;
        }
    }
    for (CONNECTION& c : done) c.thread.join();
}

void C_CONTROL_SERVER::serve(CONNECTION* connection, C_VDISK_UNIT* unit) {
    const int fd = connection->fd;
    std::vector<unsigned char> packet(VDISK_REQUEST_HEAD + VDISK_MAX_INPUT);
    for (;;) {
        const ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_TRUNC);
        if (n <= 0) break;
        const bool truncated = static_cast<size_t>(n) > packet.size();
        const size_t got = std::min(static_cast<size_t>(n), packet.size());
        const std::vector<unsigned char> answer = answer_request(*unit, packet.data(), got, truncated);
        // Mount records and unlock keys pass through this buffer.
        OPENSSL_cleanse(packet.data(), got);
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    std::lock_guard<std::mutex> g(lock_);
    ::close(fd);
    connection->finished = true;
}
