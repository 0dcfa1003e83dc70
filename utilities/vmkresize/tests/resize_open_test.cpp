// Resizing where the driver is involved: the automatic resize vmkopen's open makes before
// it mounts, seen through the real driver daemon's drive folder, and a volume that is open
// as a drive refusing vmkresize.
#include <signal.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <random>

#include "engine/header/header.h"
#include "engine/prompts/user_interface.h"
#include "engine/volume/fat_usage.h"
#include "engine/volume/new_volume.h"
#include "engine/volume/volume_sectors.h"
#include "platform/settings/platform_profile.h"
#include "platform/settings/settings_store.h"
#include "utilities/vmkopen/tests/open_fixture.h"

using namespace vmk_open_test;

namespace {

constexpr char k_password[] = "Resize pass 7";
constexpr uint64_t k_created_kb = 2048;

struct S_VOLUME_STATE {
    uint64_t size = 0;  // bytes of the image
    double full = 0;    // used clusters in percent of the data clusters
};

class ResizeOpen : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        world_ = std::make_unique<C_OPEN_WORLD>();
        ASSERT_TRUE(world_->start_daemon());
        volume_ = world_->folder("auto size.vmkv");
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT12, volume_.c_str());
        nv.expandable = 1;
        nv.expand_limit(3);
        nv.quick = 1;
        ASSERT_EQ(nv.attempt_create_volume(volume_.c_str(), k_created_kb, k_password), VE_SUCCESS);
        C_UI::silent(1);
    }
    void TearDown() override {
        if (world_ && nine_x_) {
            // The 9x daemon vmkopen started ends here; the world then closes the NT daemon
            // on the NT platform, where nothing starts brnock95 again.
            const pid_t pid = static_cast<pid_t>(std::atol(read_text(world_->folder("runtime") + "/brnock95.pid").c_str()));
            if (pid > 0) {
                world_->run({"/unmap=all", "/force", "/silent"});
                ::kill(pid, SIGTERM);
                EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
            }
            platform("NT");
        }
        world_.reset();
        C_UI::silent(0);
    }

    void platform(const char* name) {
        ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, k_platform_setting, name), 0);
        nine_x_ = std::string(name) == "9x";
    }

    int open(std::string* output = nullptr) {
        return world_->run({"/map=" + volume_, "/drive=M", std::string("/password=") + k_password, "/silent"},
                           output ? output : &output_);
    }
    void close() { ASSERT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_; }

    // The volume's rule for the automatic resize, written into its header.
    void set_rule(uint8_t expand, uint8_t shrink, uint8_t notify) {
        C_HEADER h;
        ASSERT_EQ(h.open(volume_.c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        h.image().fixed().auto_expand_percent = expand;
        h.image().fixed().auto_shrink_percent = shrink;
        h.image().fixed().auto_size_notify = notify;
        h.image().mark_fixed_changed();
        ASSERT_EQ(h.write_changes(), VE_SUCCESS);
    }

    void resize_to(uint64_t bytes) {
        C_HEADER h;
        ASSERT_EQ(h.open(volume_.c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        ASSERT_EQ(h.attempt_resize(bytes, 1, 0, nullptr, 0), VE_SUCCESS);
    }

    S_VOLUME_STATE state() {
        S_VOLUME_STATE s;
        C_HEADER h;
        EXPECT_EQ(h.open(volume_.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        EXPECT_EQ(h.get_resize_specs(&s.size, nullptr, nullptr), VE_SUCCESS);
        S_BOOT_LAYOUT layout;
        EXPECT_EQ(read_boot_layout(h.boot_parameters(), &layout), VE_SUCCESS);
        C_VOLUME_SECTORS sectors;
        EXPECT_EQ(sectors.set_key(h.encryption_type(), h.key()), VE_SUCCESS);
        S_FAT_USAGE usage;
        EXPECT_EQ(read_fat_usage(h.file(), h.header_size(), sectors, h.partition_type(), layout, &usage), VE_SUCCESS);
        EXPECT_EQ(uint64_t{layout.total_sectors} * 512, s.size) << "the boot sector counts the whole image";
        s.full = 100.0 * static_cast<double>(usage.used_clusters) / static_cast<double>(usage.data_clusters);
        return s;
    }

    // Writes files of random bytes onto the drive (the rule keeps its hands off meanwhile)
    // and keeps them to compare.
    void put_files(const std::vector<size_t>& sizes) {
        set_rule(0, 0, 0);
        ASSERT_EQ(open(), 0) << output_;
        std::mt19937 random(static_cast<unsigned>(files_.size() + 1));
        for (const size_t size : sizes) {
            std::string bytes(size, '\0');
            for (char& b : bytes) b = static_cast<char>(random());
            const std::string name = "F" + std::to_string(files_.size()) + ".BIN";
            write_text(world_->drive('M') + "/" + name, bytes);
            files_.emplace_back(name, bytes);
        }
        close();
    }

    // Every file reads back unchanged through the open drive.
    void files_intact() {
        for (const auto& [name, bytes] : files_)
            EXPECT_TRUE(read_text(world_->drive('M') + "/" + name) == bytes) << name;
    }

    // What the drive's file system counts as its size.
    uint64_t drive_bytes() {
        struct statvfs s {};
        EXPECT_EQ(::statvfs(world_->drive('M').c_str(), &s), 0);
        return uint64_t{s.f_blocks} * s.f_frsize;
    }

    std::unique_ptr<C_OPEN_WORLD> world_;
    std::string volume_, output_;
    // The volume grew from before to where it is about 75 % full (rounded to cylinders).
    S_VOLUME_STATE grown_to_three_quarters(const S_VOLUME_STATE& before) {
        const S_VOLUME_STATE after = state();
        EXPECT_GT(after.size, before.size);
        EXPECT_GT(after.full, 70.0);
        EXPECT_LE(after.full, 75.5);
        return after;
    }

    std::vector<std::pair<std::string, std::string>> files_;
    bool nine_x_ = false;
};

constexpr size_t k_ninety_percent_part = static_cast<size_t>(k_created_kb * 1024 * 0.97 * 0.45);

// A volume 90 % full with E = 80 grows on open to where it is 75 % full, and the drive
// that opens shows the new size; with notify a silent open asks nobody and changes nothing.
TEST_F(ResizeOpen, FullVolumeGrowsBeforeItMounts) {
    put_files({k_ninety_percent_part, k_ninety_percent_part});
    const S_VOLUME_STATE before = state();
    ASSERT_GT(before.full, 85.0);
    ASSERT_LT(before.full, 100.0);
    const std::string bytes_before = read_text(volume_);

    set_rule(80, 0, 1);
    ASSERT_EQ(open(), 0) << output_;
    const uint64_t small_drive = drive_bytes();
    files_intact();
    close();
    EXPECT_EQ(state().size, before.size) << "a silent open cannot be asked";

    set_rule(80, 0, 0);
    ASSERT_EQ(open(), 0) << output_;
    EXPECT_GT(drive_bytes(), small_drive) << "the drive was mounted with the old size";
    files_intact();
    close();
    const S_VOLUME_STATE after = grown_to_three_quarters(before);
    EXPECT_EQ(std::filesystem::file_size(volume_) - after.size, bytes_before.size() - before.size);

    // Opened again at 75 %: nothing more to do.
    ASSERT_EQ(open(), 0) << output_;
    close();
    EXPECT_EQ(state().size, after.size);
}

// The 9x driver's open makes the same offer before its mount.
TEST_F(ResizeOpen, FullVolumeGrowsBeforeThe9xDriverMountsIt) {
    put_files({k_ninety_percent_part, k_ninety_percent_part});
    const S_VOLUME_STATE before = state();
    ASSERT_GT(before.full, 85.0);
    set_rule(80, 0, 0);
    platform("9x");
    ASSERT_EQ(open(), 0) << output_;
    EXPECT_TRUE(std::filesystem::exists(world_->folder("runtime") + "/brnock95.pid")) << "the 9x daemon opened it";
    files_intact();
    close();
    grown_to_three_quarters(before);
}

// E = 0, S = 20: a volume 2 % used shrinks to its created size (the 5 % size lies below
// it); one 10 % used keeps its size, as the 5 % size lies above it.
TEST_F(ResizeOpen, NearlyEmptyVolumeShrinksToItsCreatedSizeOnly) {
    put_files({30000});
    resize_to(8000 * 1024);
    const S_VOLUME_STATE large = state();
    ASSERT_LT(large.full, 2.5);

    set_rule(0, 20, 0);
    ASSERT_EQ(open(), 0) << output_;
    files_intact();
    close();
    EXPECT_EQ(state().size, k_created_kb * 1024);

    resize_to(large.size);
    put_files({static_cast<size_t>(large.size / 10)});
    const S_VOLUME_STATE tenth = state();
    ASSERT_GT(tenth.full, 8.0);
    ASSERT_LT(tenth.full, 20.0);
    set_rule(0, 20, 0);
    ASSERT_EQ(open(), 0) << output_;
    files_intact();
    close();
    EXPECT_EQ(state().size, large.size);
}

// A volume open as a drive is not resized under the driver: vmkresize answers 114 and
// the drive keeps working.
TEST_F(ResizeOpen, OpenVolumeRefusesResize) {
    put_files({5000});
    const uint64_t size = state().size;
    ASSERT_EQ(open(), 0) << output_;
    std::string out;
    const int code = run_with({VMKRESIZE_PATH, "/expandvolume=" + volume_, std::string("/password=") + k_password,
                               "/size=4MB", "/silent", "/sound=no"},
                              world_->environment(), &out);
    EXPECT_EQ(code, VE_CANNOT_OPEN_FILE) << out;
    EXPECT_NE(out.find("(114)"), std::string::npos) << out;
    files_intact();
    write_text(world_->drive('M') + "/after.txt", "still writable\n");
    close();
    EXPECT_EQ(state().size, size);
}

}  // namespace
