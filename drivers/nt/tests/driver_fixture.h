// Test helpers for the driver daemon: temp folders, volume files, mount records, a
// small client of the control socket, and the daemon run as a child process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/driver/device_protocol.h"
#include "engine/header/header_format.h"
#include "engine/common/le.h"
#include "engine/driver/mount_records.h"
#include "platform/tests/outside_tool.h"
#include "platform/tests/patience.h"

extern char** environ;

namespace vmk_test {

inline std::string make_temp_dir(const char* tag) {
    std::string tmpl = std::string("/tmp/vmk-") + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return {};
    return tmpl;
}

struct TempDir {
    std::string path;
    explicit TempDir(const char* tag) : path(make_temp_dir(tag)) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Disk geometry of a test volume: 512-byte sectors, 32 sectors, 32 tracks.
struct TestVolume {
    std::string path;
    uint32_t data_offset = 4096;
    uint32_t cylinders = 16;  // 8 MiB
    uint32_t encryption_type = 6;
    uint64_t image_bytes() const { return uint64_t{512} * 32 * 32 * cylinders; }
};

// A volume file: a header of data_offset bytes and a zero image behind it.
inline void write_volume(const TestVolume& v) {
    std::vector<uint8_t> header(v.data_offset, 0);
    if (v.data_offset >= HEADER_FIXED_SIZE)
        init_fixed_header(reinterpret_cast<S_HDR_200*>(header.data()), static_cast<uint16_t>(v.data_offset),
                          static_cast<uint16_t>(v.encryption_type));
    std::ofstream f(v.path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    f.close();
    std::filesystem::resize_file(v.path, v.data_offset + v.image_bytes());
}

inline const uint8_t* test_key() {
    static uint8_t key[128];
    for (int i = 0; i < 128; ++i) key[i] = static_cast<uint8_t>(0x31 * i + 7);
    return key;
}

constexpr uint8_t TEST_LOCK_KEY[8] = {'l', 'o', 'c', 'k', 'k', 'e', 'y', '1'};

inline S_MOUNT_NT mount_record(const TestVolume& v, char letter, bool read_only = false) {
    S_MOUNT_SOURCE s;
    s.host_path = v.path;
    s.sectors_per_track = 32;
    s.tracks_per_cylinder = 32;
    s.cylinders = v.cylinders;
    s.signature = 0xC0FFEE;
    s.partition_type = PARTITION_FAT16;
    s.key = test_key();
    s.key_length = 32;
    s.data_offset = v.data_offset;
    s.encryption_type = v.encryption_type;
    s.read_only = read_only;
    S_MOUNT_NT r{};
    EXPECT_EQ(fill_mount_nt(s, &r), VE_SUCCESS);
    EXPECT_EQ(set_mount_nt_drive(&r, letter), VE_SUCCESS);
    std::memcpy(r.lock_key, TEST_LOCK_KEY, 8);
    return r;
}

inline std::vector<uint8_t> bytes_of(const S_MOUNT_NT& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

struct Answer {
    uint32_t status = 0xFFFFFFFF;
    uint32_t information = 0;
    std::vector<uint8_t> output;
};

// One connection to a unit's control socket.
class DeviceClient {
public:
    explicit DeviceClient(const std::string& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DeviceClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    Answer call(uint32_t code, const std::vector<uint8_t>& input = {}, uint32_t room = 0) {
        std::vector<uint8_t> packet(VDISK_REQUEST_HEAD + input.size());
        vmk::store_le32(packet.data(), code);
        vmk::store_le32(packet.data() + 4, static_cast<uint32_t>(input.size()));
        vmk::store_le32(packet.data() + 8, room);
        if (!input.empty()) std::memcpy(packet.data() + VDISK_REQUEST_HEAD, input.data(), input.size());
        return send_raw(packet);
    }
    Answer send_raw(const std::vector<uint8_t>& packet) {
        Answer a;
        if (fd_ < 0 || ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) return a;
        std::vector<uint8_t> buf(VDISK_ANSWER_HEAD + VDISK_MAX_OUTPUT + 16);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(VDISK_ANSWER_HEAD)) return a;
        a.status = vmk::load_le32(buf.data());
        a.information = vmk::load_le32(buf.data() + 4);
        a.output.assign(buf.begin() + VDISK_ANSWER_HEAD, buf.begin() + n);
        return a;
    }

private:
    int fd_ = -1;
};

// The limit grows with the machine's load (patience()).
inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + vmk_test::patient(limit);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Starts a driver daemon with its runtime and drive folders (and more VAR=value entries) in place
// of the caller's VELLUMARK_ settings; the child's pid, or -1.
inline pid_t spawn_daemon(const char* program, const std::string& runtime, const std::string& drives,
                          const std::vector<std::string>& extra = {}) {
    const std::string rt = "VELLUMARK_RUNTIME_DIR=" + runtime;
    const std::string dr = "VELLUMARK_DRIVES_ROOT=" + drives;
    std::vector<char*> env;
    // An extra entry takes the place of the caller's of the same name.
    const auto replaced = [&](const char* entry) {
        for (const std::string& e : extra)
            if (const size_t eq = e.find('='); eq != std::string::npos && std::strncmp(entry, e.c_str(), eq + 1) == 0)
                return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VELLUMARK_", 10) != 0 && !replaced(*e)) env.push_back(*e);
    env.push_back(const_cast<char*>(rt.c_str()));
    env.push_back(const_cast<char*>(dr.c_str()));
    for (const std::string& e : extra) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, program, nullptr, nullptr, argv, env.data()) == 0 ? pid : -1;
}

// brnocknt run as a child with its runtime and drive folders in a temp folder.
class Daemon {
public:
    // extra: more VAR=value entries of its environment
    Daemon(std::string runtime, std::string drives, std::vector<std::string> extra = {})
        : runtime_(std::move(runtime)), drives_(std::move(drives)), extra_(std::move(extra)) {}
    ~Daemon() { stop(); }

    bool start() {
        pid_ = spawn_daemon(BRNOCKNT_PATH, runtime_, drives_, extra_);
        if (pid_ <= 0) return false;
        return wait_for([&] { return DeviceClient(socket(0)).connected(); });
    }
    void stop(int sig = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // Told to stop, the daemon must be gone within the limit; one that is not is killed.
    // Its exit status, or -1 when it had to be killed.
    int stop_within(std::chrono::seconds limit) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int st = 0;
        const bool gone = wait_for([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        return gone && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string socket(unsigned unit) const { return runtime_ + "/dev/Brennock" + std::to_string(unit); }
    std::string disk(unsigned unit) const { return runtime_ + "/disk/Brennock" + std::to_string(unit); }
    std::string drive(char letter) const { return drives_ + "/" + letter; }
    pid_t pid() const { return pid_; }

private:
    std::string runtime_, drives_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
};

// Runs a program with arguments; its exit code, or -1. A bare name (mkfs.fat, fsck.fat)
// comes from the system's program folders, as the daemon finds its helpers.
inline int run_program(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::string cmd;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool bare_name = i == 0 && args[0].find('/') == std::string::npos;
        cmd += "'" + (bare_name ? vmk_test::outside_tool(args[0]) : args[i]) + "' ";
    }
    cmd += "2>&1";
    FILE* p = ::popen(vmk_test::limited_command(cmd).c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::string out;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (output) *output = out;
    if (vmk_test::command_timed_out(st, cmd)) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The span a small read of a disk file asks for around itself.
constexpr size_t DISK_SPAN = 65536;

// How many of the pages in [offset, offset + length) of an open file the kernel holds
// (asked through the open file: a disk file opened again drops them).
inline size_t pages_held(int fd, uint64_t offset, size_t length) {
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (map == MAP_FAILED) return 0;
    std::vector<unsigned char> pages(length / 4096);
    size_t held = 0;
    if (::mincore(map, length, pages.data()) == 0)
        for (unsigned char c : pages) held += c & 1;
    ::munmap(map, length);
    return held;
}

// Waits until the kernel holds the whole span at offset (the daemon reads it in beside
// the read that asked); how many of its pages it holds.
inline size_t span_held_soon(int fd, uint64_t offset) {
    wait_for([&] { return pages_held(fd, offset, DISK_SPAN) == DISK_SPAN / 4096; }, std::chrono::milliseconds(5000));
    return pages_held(fd, offset, DISK_SPAN);
}

}  // namespace vmk_test
