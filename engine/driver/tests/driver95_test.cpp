// The 9x kind of the driver client against a small server of the 9x driver's command set
// on the device socket, run in a thread of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "engine/keys/digest.h"
#include "engine/driver/driver_client.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/volume/tests/volume_fixture.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/file_names.h"
#include "platform/settings/platform_profile.h"
#include "platform/settings/settings_store.h"

using namespace vmk_test;

namespace {

struct SLOT {
    char letter = 0;
    std::string path;
    S_MOUNT_95 record{};
};

// The ten slots of the 9x driver and its commands, answered with bare result codes.
class Server95 {
public:
    explicit Server95(const std::string& socket_path) {
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~Server95() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (std::thread& t : connections_) t.join();  // the clients have gone by now
        ::close(listener_);
    }

    std::mutex lock;
    std::vector<SLOT> slots;
    uint32_t mount_answer = 0;  // non-zero: every mount fails with it
    std::vector<S_UNMOUNT_95> dismounts;

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            connections_.emplace_back([this, fd] { converse(fd); });
        }
    }

    void converse(int fd) {
        std::vector<uint8_t> in(8192);
        for (;;) {
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n < 12) break;
            const uint32_t code = vmk::load_le32(in.data());
            const uint32_t length = vmk::load_le32(in.data() + 4);
            const uint32_t room = vmk::load_le32(in.data() + 8);
            std::vector<uint8_t> out;
            const uint32_t status = handle(code, in.data() + 12, std::min<size_t>(length, n - 12), room, out);
            std::vector<uint8_t> answer(8 + out.size());
            vmk::store_le32(answer.data(), status);
            vmk::store_le32(answer.data() + 4, static_cast<uint32_t>(out.size()));
            if (!out.empty()) std::memcpy(answer.data() + 8, out.data(), out.size());
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    uint32_t handle(uint32_t code, const uint8_t* in, size_t length, uint32_t room, std::vector<uint8_t>& out) {
        std::lock_guard<std::mutex> g(lock);
        switch (code) {
        case VDISK_CMD_MOUNT: {
            if (length != sizeof(S_MOUNT_95)) return VE_DRIVER_BAD_PARAMETER;
            if (mount_answer) return mount_answer;
            SLOT s;
            std::memcpy(&s.record, in, sizeof s.record);
            s.letter = static_cast<char>(s.record.drive[0]);
            s.path = s.record.host_path;
            if (s.letter < 'A' || s.letter > 'Z') return VE_DRIVER_BAD_PARAMETER;
            for (const SLOT& o : slots)
                if (o.letter == s.letter) return VE_DRIVER_BAD_PARAMETER;
            if (slots.size() == 10) return 133;
            slots.push_back(s);
            return 0;
        }
        case VDISK_CMD_DISMOUNT: {
            if (length < sizeof(S_UNMOUNT_95)) return VE_DRIVER_BAD_PARAMETER;
            S_UNMOUNT_95 u;
            std::memcpy(&u, in, sizeof u);
            dismounts.push_back(u);
            if (u.name[0] == '*') {
                slots.clear();
                return 0;
            }
            for (size_t i = 0; i < slots.size(); ++i)
                if ((u.name[0] == ' ' && strcasecmp(slots[i].path.c_str(), u.name + 1) == 0) ||
                    slots[i].letter == u.name[0]) {
                    slots.erase(slots.begin() + static_cast<long>(i));
                    return 0;
                }
            return u.name[0] == ' ' ? VE_NOT_OPEN : VE_NOT_VELLUMARK_DRIVE;
        }
        case VDISK_CMD_LIST_DRIVES:
            if (room < 11) return VE_DRIVER_BAD_PARAMETER;
            for (const SLOT& s : slots) out.push_back(static_cast<uint8_t>(s.letter));
            out.push_back(0);
            return 0;
        case VDISK_CMD_FIND_DRIVE:
            if (length == 0 || room == 0) return VE_DRIVER_BAD_PARAMETER;
            for (const SLOT& s : slots)
                if (strcasecmp(s.path.c_str(), reinterpret_cast<const char*>(in)) == 0) {
                    out.push_back(static_cast<uint8_t>(s.letter));
                    return 0;
                }
            return VE_NOT_OPEN;
        case VDISK_CMD_VERSION:
            if (room < 8) return VE_DRIVER_BAD_PARAMETER;
            out = {88, 0, 0, 0, 3, 0, 3, 0};
            return 0;
        case VDISK_CMD_QUERY_FILE:
            if (length == 0 || room == 0) return VE_DRIVER_BAD_PARAMETER;
            for (const SLOT& s : slots)
                if (s.letter == (in[0] & ~0x20)) {
                    const size_t n = std::min<size_t>(s.path.size(), room - 1);
                    out.assign(s.path.begin(), s.path.begin() + static_cast<long>(n));
                    out.push_back(0);
                    return n < s.path.size() ? 7 : 0;
                }
            return VE_NOT_OPEN;
        default:
            return VE_DRIVER_BAD_PARAMETER;
        }
    }

    int listener_ = -1;
    std::thread thread_;
    std::vector<std::thread> connections_;
};

class Driver95Test : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELLUMARK_RUNTIME_DIR", (dir_ / "rt").c_str(), 1);
        ::setenv("VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        std::filesystem::create_directories(dir_ / "rt/dev");
        std::filesystem::permissions(dir_ / "rt", std::filesystem::perms::owner_all);
        VolumeRecipe recipe;
        recipe.sectors = 2048;
        volume_ = make_volume(dir_ / "v.vmkv", recipe);
    }
    void TearDown() override {
        ::unsetenv("VELLUMARK_RUNTIME_DIR");
        ::unsetenv("VELLUMARK_CONFIG_HOME");
        select_platform_profile("NT");
    }
    TempDir dir_;
    Volume volume_;
};

TEST_F(Driver95Test, WithoutTheDriverEveryOperationIs102) {
    select_platform_profile("9x");
    std::unique_ptr<C_DRIVER> driver(create_driver());
    ASSERT_NE(dynamic_cast<C_DRIVER_95*>(driver.get()), nullptr);
    EXPECT_EQ(driver->present(), 0);
    EXPECT_EQ(IsVKDriverRunning(), 0);
    EXPECT_EQ(MakeSureDriverRunning(), 0);  // nothing is started on 9x
    char letters[8] = "junk";
    EXPECT_EQ(driver->list_drives(letters, sizeof letters), VE_DRIVER_NOT_INSTALLED);
    EXPECT_STREQ(letters, "");
    char letter = 0;
    EXPECT_EQ(driver->find_drive(&letter, volume_.path.c_str()), VE_DRIVER_NOT_INSTALLED);
    EXPECT_EQ(driver->mount('M', volume_.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0),
              VE_DRIVER_NOT_INSTALLED);
    EXPECT_EQ(driver->unmount_drive('M', 0), VE_DRIVER_NOT_INSTALLED);
    EXPECT_EQ(driver->unmount_file(volume_.path.c_str(), 0), VE_DRIVER_NOT_INSTALLED);
}

TEST_F(Driver95Test, MountSendsTheRecordAndTheCommandsReachTheDriver) {
    Server95 server(dir_ / "rt/dev/BRENNOCK");
    C_DRIVER_95 driver;
    ASSERT_EQ(driver.present(), 1);
    EXPECT_EQ(IsVKDriverRunning(), 0);  // on NT the unit device is asked instead
    select_platform_profile("9x");
    EXPECT_EQ(IsVKDriverRunning(), 1);
    uint16_t version[4] = {};
    EXPECT_EQ(driver.get_version(version), 1);
    EXPECT_EQ(version[0], 88);
    EXPECT_EQ(version[3], 3);

    EXPECT_EQ(driver.mount('#', volume_.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), VE_NOT_VELLUMARK_DRIVE);
    ASSERT_EQ(driver.mount('m', volume_.path.c_str(), "correct horse", 0, 1, nullptr, 1, 0), VE_SUCCESS);
    {
        std::lock_guard<std::mutex> g(server.lock);
        ASSERT_EQ(server.slots.size(), 1u);
        const S_MOUNT_95& r = server.slots[0].record;
        EXPECT_EQ(r.drive[0], 'M');
        EXPECT_EQ(std::string(r.host_path), canonical_file_name(volume_.path));
        EXPECT_EQ(uint32_t(r.removable), 1u);
        EXPECT_EQ(uint32_t(r.read_only), 0u);
        uint8_t lock_key[8];
        hash_buffer(lock_key, sizeof lock_key, "correct horse", 13);
        EXPECT_EQ(std::memcmp(r.lock_key, lock_key, 8), 0);
        EXPECT_EQ(std::memcmp(r.key, volume_.key.data(), volume_.key.size()), 0);
        EXPECT_EQ(uint32_t(r.data_offset), uint32_t{HEADER_SIZE_NEW});
    }

    char letters[16] = {};
    ASSERT_EQ(driver.list_drives(letters, sizeof letters), VE_SUCCESS);
    EXPECT_STREQ(letters, "M");
    char letter = 0;
    ASSERT_EQ(driver.find_drive(&letter, (dir_.path() + "/./v.vmkv").c_str()), VE_SUCCESS);
    EXPECT_EQ(letter, 'M');
    char file[300] = {};
    ASSERT_EQ(driver.get_volume_file(file, sizeof file, 'm'), VE_SUCCESS);
    EXPECT_EQ(std::string(file), canonical_file_name(volume_.path));
    // The driver's own codes come back as they are.
    char cut[5] = {};
    EXPECT_EQ(driver.get_volume_file(cut, sizeof cut, 'M'), 7);
    EXPECT_EQ(std::string(cut), canonical_file_name(volume_.path).substr(0, 4));
    EXPECT_EQ(driver.unmount_drive('Q', 0), VE_NOT_VELLUMARK_DRIVE);

    ASSERT_EQ(driver.unmount_file(volume_.path.c_str(), 1), VE_SUCCESS);
    {
        std::lock_guard<std::mutex> g(server.lock);
        const S_UNMOUNT_95& u = server.dismounts.back();
        EXPECT_EQ(u.name[0], ' ');
        EXPECT_EQ(std::string(u.name + 1), canonical_file_name(volume_.path));
        EXPECT_EQ(uint32_t(u.force), 1u);
        EXPECT_TRUE(server.slots.empty());
    }
    ASSERT_EQ(driver.mount('M', volume_.path.c_str(), "correct horse", 1, 0, nullptr, 1, 0), VE_SUCCESS);
    ASSERT_EQ(driver.unmount_drive('M', 0), VE_SUCCESS);
    EXPECT_EQ(server.dismounts.back().name[0], 'M');
    EXPECT_EQ(server.dismounts.back().name[1], 0);

    server.mount_answer = 133;
    EXPECT_EQ(driver.mount('M', volume_.path.c_str(), "correct horse", 0, 0, nullptr, 1, 0), 133);
}

TEST_F(Driver95Test, StoredOfferIsConfirmed) {
    TestDevices devices;
    test_devices().present_types = {DEVICE_DEEPNET};
    SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice", "7");
    Server95 server(dir_ / "rt/dev/BRENNOCK");
    C_DRIVER_95 driver;
    RecordingPrompter prompter;
    prompter.typed = "correct horse";
    prompter.answer = ANSWER_YES;
    ASSERT_EQ(driver.mount('M', volume_.path.c_str(), nullptr, 0, 0, nullptr, 1, 0), VE_SUCCESS);
    EXPECT_EQ(prompter.questions.size(), 1u);
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0], "Your smartcard has been updated to include this volume.");
    EXPECT_EQ(test_devices().entries.size(), 1u);
}

}  // namespace
