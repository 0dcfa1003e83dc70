// vmkopen on the 9x platform: volumes opened through brnock95 over real FUSE, checked
// afterwards in their decrypted form by fsck.fat and mtools, and the 9x daemon beside the
// NT daemon.
#include <csignal>
#include <filesystem>

#include "drivers/common/volume_keys.h"
#include "engine/header/header.h"
#include "platform/processes/launch_parameters.h"
#include "platform/settings/platform_profile.h"
#include "platform/settings/settings_store.h"
#include "utilities/vmkopen/tests/open_fixture.h"

using namespace vmk_open_test;

namespace {

constexpr char k_password[] = "Open Sesame 7";

// The volume's disk decrypted into a plain image file, as the client keys it.
void decrypt_volume(const std::string& volume, const std::string& image) {
    C_HEADER header;
    ASSERT_EQ(header.open(volume.c_str(), 1), VE_SUCCESS);
    C_CHUNK_PASS* chunk = nullptr;
    ASSERT_EQ(header.decrypt_by_password(&chunk, k_password), VE_SUCCESS);
    S_MOUNT_95 record{};
    ASSERT_EQ(header.fill_mount_95(&record), VE_SUCCESS);
    C_VOLUME_KEYS keys;
    ASSERT_EQ(keys.set_key(record.encryption_type, record.key), VE_SUCCESS);
    const uint64_t sectors =
        uint64_t{record.cylinders} * uint32_t(record.tracks_per_cylinder) * uint32_t(record.sectors_per_track);
    std::string bytes = read_text(volume).substr(record.data_offset, sectors * 512);
    ASSERT_EQ(bytes.size(), sectors * 512);
    keys.crypt_sectors(false, reinterpret_cast<uint8_t*>(bytes.data()), sectors, 0);
    write_text(image, bytes, 0600);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Vmkopen95Run : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        world_ = std::make_unique<C_OPEN_WORLD>();
        ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, k_platform_setting, "9x"), 0);
        first_ = world_->folder("first.vmkv");
        second_ = world_->folder("second.vmkv");
        make_fat_volume(first_, k_password, {{"hello.txt", "hello from the volume\n"}});
        make_fat_volume(second_, k_password, {{"other.txt", "second\n"}});
    }
    void TearDown() override {
        if (!world_) return;
        platform("9x");
        const pid_t pid = daemon95();
        if (pid > 0) {
            world_->run({"/unmap=all", "/force", "/silent"});
            ::kill(pid, SIGTERM);
            EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
        }
        // The world closes the NT daemon's drives last: on the 9x platform that run
        // would start brnock95 again.
        platform("NT");
        world_.reset();
    }

    void platform(const char* name) {
        ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, k_platform_setting, name), 0);
    }
    int open(const std::string& file, char letter) {
        return world_->run(
            {"/map=" + file, std::string("/drive=") + letter, std::string("/password=") + k_password, "/silent"},
            &output_);
    }
    pid_t daemon95() const {
        const std::string text = read_text(world_->folder("runtime") + "/brnock95.pid");
        const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
        return pid > 0 && !process_gone(pid) ? pid : -1;
    }
    // fsck.fat's verdict on the decrypted disk; mtype shows a file of it.
    int check_image(const std::string& volume, const std::string& file = {}, std::string* content = nullptr) {
        const std::string image = world_->folder("check.img");
        decrypt_volume(volume, image);
        std::string out;
        const int fsck = run_with({"/usr/sbin/fsck.fat", "-n", image}, {"PATH=/usr/bin:/bin"}, &out);
        EXPECT_EQ(fsck, 0) << out;
        if (!file.empty()) {
            EXPECT_EQ(run_with({"/usr/bin/mtype", "-i", image, "::" + file},
                               {"PATH=/usr/bin:/bin", "MTOOLS_SKIP_CHECK=1"}, content),
                      0)
                << *content;
        }
        std::filesystem::remove(image);
        return fsck;
    }

    std::unique_ptr<C_OPEN_WORLD> world_;
    std::string first_, second_, output_;
};

TEST_F(Vmkopen95Run, FilesWrittenThroughBrnock95LandEncryptedAndSound) {
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    ASSERT_GT(daemon95(), 0) << "the client started the 9x daemon";
    ASSERT_TRUE(is_mount_point(world_->drive('M')));
    EXPECT_EQ(read_text(world_->drive('M') + "/hello.txt"), "hello from the volume\n");

    // A file of more than 1 MiB (the drive is written out on the way) and a small one.
    std::string big;
    for (int i = 0; big.size() < (1u << 20) + 4096; ++i) big += "plaintext line " + std::to_string(i) + " MARKER95\n";
    write_text(world_->drive('M') + "/big.txt", big);
    write_text(world_->drive('M') + "/small.txt", "small MARKER95 file\n");
    EXPECT_EQ(read_text(world_->drive('M') + "/big.txt"), big);

    ASSERT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
    EXPECT_FALSE(is_mount_point(world_->drive('M')));
    EXPECT_EQ(read_text(first_).find("MARKER95"), std::string::npos) << "plaintext in the host file";
    std::string content;
    EXPECT_EQ(check_image(first_, "small.txt", &content), 0);
    EXPECT_EQ(content, "small MARKER95 file\n");
    EXPECT_EQ(check_image(first_, "big.txt", &content), 0);
    EXPECT_EQ(content, big);
}

TEST_F(Vmkopen95Run, StopSignalWithAVolumeOpenWritesItOut) {
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    write_text(world_->drive('M') + "/late.txt", "written just before the end\n");
    const pid_t pid = daemon95();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
    EXPECT_FALSE(is_mount_point(world_->drive('M')));
    std::string content;
    EXPECT_EQ(check_image(first_, "late.txt", &content), 0);
    EXPECT_EQ(content, "written just before the end\n");
}

TEST_F(Vmkopen95Run, BothDaemonsServeDrivesAndA9xCrashLeavesTheNtDriveAlive) {
    ASSERT_TRUE(world_->start_daemon());
    platform("NT");
    ASSERT_EQ(open(second_, 'N'), 0) << output_;
    platform("9x");
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    // The NT daemon's letter is taken: the 9x volume goes to another one.
    const std::string third = world_->folder("third.vmkv");
    make_fat_volume(third, k_password, {{"third.txt", "third\n"}});
    EXPECT_EQ(open(third, 'N'), 0) << output_;
    EXPECT_EQ(world_->mounted_drives(), 3);
    EXPECT_EQ(read_text(world_->drive('N') + "/other.txt"), "second\n");
    EXPECT_EQ(read_text(world_->drive('M') + "/hello.txt"), "hello from the volume\n");

    const pid_t pid = daemon95();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
    // The next run of the client starts the daemon again, which clears only its own dead
    // mounts; then M is free again.
    world_->run({"/unmap=all", "/silent"}, &output_);
    ASSERT_GT(daemon95(), 0);
    EXPECT_EQ(world_->mounted_drives(), 1);
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    EXPECT_NE(daemon95(), pid);
    EXPECT_TRUE(is_mount_point(world_->drive('N')));
    EXPECT_EQ(read_text(world_->drive('N') + "/other.txt"), "second\n");
    EXPECT_EQ(read_text(world_->drive('M') + "/hello.txt"), "hello from the volume\n");
    ASSERT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
    platform("NT");
    ASSERT_EQ(world_->run({"/unmap=N", "/silent"}, &output_), 0) << output_;
}

TEST_F(Vmkopen95Run, ParallelOpensWithoutADriveEachGetALetterOfTheirOwn) {
    // The daemon is up before the race: its own start is not what is raced here. (A close
    // starts none: an open does.)
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    ASSERT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
    ASSERT_GT(daemon95(), 0);
    expect_parallel_opens_apart(*world_, k_password, 6, 3);
}

TEST_F(Vmkopen95Run, TwoOpensOfOneVolumeAtOnceLeaveTheOtherWithFileInUse) {
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    ASSERT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
    expect_one_of_two_opens(*world_, first_, k_password, 3);
}

// After brnock95 was killed, the next open starts it again, and it clears its dead drives
// before the drive is chosen: /drive=M opens on M.
TEST_F(Vmkopen95Run, AfterAKilledDaemonTheLetterAskedForIsUsed) {
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    const pid_t pid = daemon95();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return process_gone(pid); }));
    ASSERT_EQ(open(second_, 'M'), 0) << output_;
    EXPECT_EQ(output_.find("in use"), std::string::npos) << output_;
    EXPECT_NE(daemon95(), pid);
    EXPECT_EQ(world_->drives_with("other.txt"), "M");
    EXPECT_EQ(world_->mounted_drives(), 1);
}

// Any path Linux allows reaches the daemon whole: one longer than the record's field,
// and one whose name is not UTF-8.
TEST_F(Vmkopen95Run, LongAndNonUtf8Paths) {
    const std::string deep = world_->folder(std::string(120, 'd')) + "/" + std::string(120, 'e');
    std::filesystem::create_directories(deep);
    ASSERT_LT(deep.size(), 290u);
    const std::string long_file = deep + "/" + std::string(300 - deep.size() - 6, 'f') + ".vmkv";
    const std::string latin1_file = world_->folder("caf\xE9.vmkv");
    for (const std::string& file : {long_file, latin1_file}) {
        SCOPED_TRACE(file.size());
        make_fat_volume(file, k_password, {{"where.txt", file + "\n"}});
        ASSERT_EQ(open(file, 'M'), 0) << output_;
        EXPECT_EQ(read_text(world_->drive('M') + "/where.txt"), file + "\n");
        write_text(world_->drive('M') + "/back.txt", "written back\n");
        ASSERT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
        std::string content;
        EXPECT_EQ(check_image(file, "back.txt", &content), 0);
        EXPECT_EQ(content, "written back\n");
    }
}

}  // namespace
