/*
 * Listens on one Unix socket per device and lets a single acceptor thread poll them all, handing
 * each accepted peer to a thread of its own that answers packet by packet. The listener and
 * connection lists are shared under one lock, and a pipe wakes the acceptor when a device is added
 * or the server stops. Finished connection threads are joined at the next accepted peer or at the
 * stop.
 */
#include "drivers/common/socket_server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

C_SOCKET_SERVER::C_SOCKET_SERVER(std::string dev_folder, size_t largest_packet)
    : dev_folder_(std::move(dev_folder)), largest_packet_(largest_packet) {}

C_SOCKET_SERVER::~C_SOCKET_SERVER() { stop(); }

bool C_SOCKET_SERVER::add_device(const std::string& name, DEVICE_HANDLER handler) {
    const std::string path = dev_folder_ + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path, 107
    // characters fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    ::unlink(path.c_str());
    // The mask must be in place before bind creates the socket file, so that only its owner gets
    // access to it.
    const mode_t old = ::umask(077);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0;
    ::umask(old);
    if (!ok) {
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    listeners_.push_back({fd, path, std::make_shared<DEVICE_HANDLER>(std::move(handler))});
    // A running acceptor polls a list built earlier, so a byte in the pipe makes it build a new
    // one; before start() there is no pipe and none is needed.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "u", 1);
    return true;
}

bool C_SOCKET_SERVER::start() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void C_SOCKET_SERVER::stop() {
    if (stopping_.exchange(true)) return;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        for (CONNECTION& c : connections_)
            if (!c.finished) ::shutdown(c.fd, SHUT_RDWR);
    }
    // Joined without the lock, since serve() takes it on its way out; with the acceptor gone,
    // nothing else changes the list.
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

void C_SOCKET_SERVER::accept_loop() {
    while (!stopping_) {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<DEVICE_HANDLER>> handlers;
        {
            std::lock_guard<std::mutex> g(lock_);
            fds.push_back({wake_[0], POLLIN, 0});
            handlers.push_back(nullptr);
            for (const LISTENER& l : listeners_) {
                fds.push_back({l.fd, POLLIN, 0});
                handlers.push_back(l.handler);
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
            // Held until the thread is stored: serve() needs this lock to set finished, so no
            // connection can be reaped before its thread is there to join.
            std::lock_guard<std::mutex> g(lock_);
            CONNECTION& added = connections_.emplace_back();
            added.fd = c;
            added.thread = std::thread([this, connection = &added, h = handlers[i]] { serve(connection, h); });
        }
    }
}

void C_SOCKET_SERVER::reap_finished() {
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

void C_SOCKET_SERVER::serve(CONNECTION* connection, std::shared_ptr<DEVICE_HANDLER> handler) {
    const int fd = connection->fd;
    std::vector<unsigned char> packet(largest_packet_);
    for (;;) {
        // MSG_TRUNC returns the packet's full length: with a 4096-byte buffer, a 5000-byte packet
        // gives n = 5000, so truncated is set and the handler sees the first 4096 bytes.
        const ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_TRUNC);
        if (n <= 0) break;
        const bool truncated = static_cast<size_t>(n) > packet.size();
        const size_t got = std::min(static_cast<size_t>(n), packet.size());
        const std::vector<unsigned char> answer = (*handler)(packet.data(), got, truncated);
        OPENSSL_cleanse(packet.data(), got);
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    // Closing and marking happen under one lock, so stop() cannot shut down a descriptor number
    // that was closed here and reused elsewhere.
    std::lock_guard<std::mutex> g(lock_);
    ::close(fd);
    connection->finished = true;
}
