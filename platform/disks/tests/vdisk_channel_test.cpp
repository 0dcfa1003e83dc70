// The driver client's side of a device socket, against a listener this test serves itself.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/disks/vdisk_channel.h"
#include "platform/tests/memory_search.h"
#include "platform/tests/test_util.h"

using vmk_test::ScopedEnv;
using vmk_test::TempDir;

namespace {

// A device socket in a private runtime folder.
class OneDevice {
public:
    explicit OneDevice(const std::string& runtime) {
        ::mkdir(runtime.c_str(), 0700);
        ::mkdir((runtime + "/dev").c_str(), 0700);
        const std::string path = runtime + "/dev/Brennock0";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
    }
    ~OneDevice() {
        finished();
        ::close(fd_);
    }
    // A child process takes one request of request_size bytes and answers status 0 with
    // the given bytes; being another process, it leaves no copies in this one.
    void serve(const std::vector<uint8_t>& answer, size_t request_size) {
        server_ = ::fork();
        ASSERT_GE(server_, 0);
        if (server_ != 0) return;
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) _exit(2);
        std::vector<uint8_t> request(8192);
        const ssize_t got = ::recv(peer, request.data(), request.size(), 0);
        std::vector<uint8_t> packet(8 + answer.size(), 0);
        const auto length = static_cast<uint32_t>(answer.size());
        std::memcpy(packet.data() + 4, &length, 4);
        std::memcpy(packet.data() + 8, answer.data(), answer.size());
        ::send(peer, packet.data(), packet.size(), MSG_NOSIGNAL);
        _exit(got == static_cast<ssize_t>(request_size) ? 0 : 3);
    }
    // The server's exit code: 0 when it got the whole request.
    int finished() {
        if (server_ <= 0) return -1;
        int status = 0;
        ::waitpid(server_, &status, 0);
        server_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int fd_ = -1;
    pid_t server_ = 0;
};

std::vector<uint8_t> marker(uint8_t seed) {
    std::vector<uint8_t> inverted(32);
    for (size_t i = 0; i < inverted.size(); ++i) inverted[i] = static_cast<uint8_t>(seed ^ (i * 37 + 11));
    return inverted;
}

// A mount request carries the volume key and the lock key: the client's copies of the
// request and of the answer are wiped before their memory is released.
TEST(VDiskChannel, RequestAndAnswerAreWipedAfterTheCall) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory is too large to search";
#endif
    TempDir dir;
    const std::string runtime = dir / "run";
    ScopedEnv env("VELLUMARK_RUNTIME_DIR", runtime.c_str());
    OneDevice device(runtime);
    const std::vector<uint8_t> sent = marker(0x5A), answered = marker(0xC3);
    std::vector<uint8_t> record(700, 0);
    {
        std::vector<uint8_t> answer(64);
        vmk_test::uninvert(answered, answer.data() + 16);
        device.serve(answer, 12 + record.size());
        explicit_bzero(answer.data(), answer.size());
    }

    VDiskChannel channel;
    ASSERT_TRUE(channel.open("Brennock0"));
    vmk_test::uninvert(sent, record.data() + 300);
    ASSERT_GT(vmk_test::plaintext_copies(sent), 0u) << "the search must see the caller's record";
    std::vector<uint8_t> out(64);
    uint32_t status = 1;
    size_t out_length = 0;
    ASSERT_TRUE(channel.call(0x222000, record.data(), record.size(), out.data(), out.size(), &status, &out_length));
    EXPECT_EQ(device.finished(), 0);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(out_length, 64u);
    EXPECT_EQ(static_cast<uint8_t>(~out[16]), answered[0]);
    explicit_bzero(record.data(), record.size());
    explicit_bzero(out.data(), out.size());

    EXPECT_EQ(vmk_test::plaintext_copies(sent), 0u) << "the request packet";
    EXPECT_EQ(vmk_test::plaintext_copies(answered), 0u) << "the answer buffer";
}

}  // namespace
