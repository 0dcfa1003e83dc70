// Volumes and mount records for the 9x driver's tests, beside the NT driver's fixture.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "drivers/common/volume_keys.h"
#include "drivers/nt/tests/driver_fixture.h"
#include "engine/driver/device_protocol.h"
#include "engine/driver/mount_records.h"

namespace vmk_test {

inline S_MOUNT_95 mount_record_95(const TestVolume& v, char letter, bool read_only = false) {
    S_MOUNT_95 r{};
    std::strncpy(r.host_path, v.path.c_str(), sizeof r.host_path - 1);
    r.drive[0] = static_cast<uint8_t>(letter);
    r.sectors_per_track = 32;
    r.tracks_per_cylinder = 32;
    r.cylinders = v.cylinders;
    std::memcpy(r.key, test_key(), sizeof r.key);
    r.data_offset = v.data_offset;
    r.encryption_type = v.encryption_type;
    r.read_only = read_only ? 1u : 0u;
    std::memcpy(r.lock_key, TEST_LOCK_KEY, 8);
    return r;
}

inline std::vector<uint8_t> bytes_of(const S_MOUNT_95& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

// Writes plaintext sectors into a volume file, encrypted as the driver would.
inline void put_sectors(const TestVolume& v, uint64_t first_sector, std::vector<uint8_t> plain) {
    C_VOLUME_KEYS keys;
    ASSERT_EQ(keys.set_key(v.encryption_type, test_key()), VE_SUCCESS);
    keys.crypt_sectors(true, plain.data(), plain.size() / 512, static_cast<uint32_t>(first_sector));
    const int fd = ::open(v.path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, plain.data(), plain.size(), static_cast<off_t>(v.data_offset + first_sector * 512)),
              static_cast<ssize_t>(plain.size()));
    ::close(fd);
}

// A sector 0 that ends in 0x55 0xAA and holds no file system.
inline std::vector<uint8_t> boot_sector(uint8_t fill = 0x5A) {
    std::vector<uint8_t> s(512, fill);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// A volume whose sector 0 passes the mount's check.
inline TestVolume bootable_volume(const std::string& path, uint32_t cylinders = 16, uint32_t encryption_type = 6) {
    TestVolume v;
    v.path = path;
    v.cylinders = cylinders;
    v.encryption_type = encryption_type;
    write_volume(v);
    put_sectors(v, 0, boot_sector());
    return v;
}

// brnock95 run as a child with its runtime and drive folders in a temp folder.
class Daemon95 {
public:
    // extra: more VAR=value entries for its environment.
    Daemon95(std::string runtime, std::string drives, std::vector<std::string> extra = {})
        : runtime_(std::move(runtime)), drives_(std::move(drives)), extra_(std::move(extra)) {}
    ~Daemon95() { stop(); }

    bool start() {
        pid_ = spawn_daemon(BRNOCK95_PATH, runtime_, drives_, extra_);
        if (pid_ <= 0) return false;
        return wait_for([&] { return DeviceClient(socket()).connected(); });
    }
    void stop(int sig = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // Sends sig and waits up to limit for the daemon to be gone; false while it is not.
    bool end_within(int sig, std::chrono::milliseconds limit) {
        if (pid_ <= 0) return true;
        ::kill(pid_, sig);
        int st = 0;
        if (!wait_for([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return false;
        pid_ = -1;
        return true;
    }
    pid_t pid() const { return pid_; }
    std::string socket() const { return runtime_ + "/dev/" + VDISK_95_DEVICE; }
    std::string disk(unsigned slot) const { return runtime_ + "/disk95/" + VDISK_95_DEVICE + std::to_string(slot); }
    std::string drive(char letter) const { return drives_ + "/" + letter; }

private:
    std::string runtime_, drives_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
};

}  // namespace vmk_test
