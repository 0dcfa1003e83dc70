// New volumes with the NT driver's daemon running: NTFS volumes are formatted on the
// mounted unit's disk, and every new volume opens on a drive and takes files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "engine/driver/driver_client.h"
#include "engine/driver/mount_records.h"
#include "engine/driver/tests/monitor_stand_in.h"
#include "engine/header/header.h"
#include "engine/volume/new_volume.h"
#include "engine/volume/tests/format_fixture.h"
#include "engine/prompts/user_interface.h"
#include "engine/volume/volume_sectors.h"
#include "platform/files/file_names.h"
#include "platform/processes/services.h"

using format_test::read_file;
using format_test::run;
using format_test::write_file;

namespace {

constexpr char k_password[] = "correct horse battery";

// Runs the driver daemon out of a temporary folder. SetUp puts the runtime, config and drives
// folders under dir_ before the driver starts, so a test works in folders of its own; TearDown
// unmounts, stops the service and puts the process-wide settings back.
class NewVolumeOnDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT ends SetUp early, but googletest still calls TearDown, which
        // is why that one looks at started_ first.
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ASSERT_TRUE(vmk_test::stand_in_for_activity_monitor());
        ::setenv("VELLUMARK_RUNTIME_DIR", dir_.file("rt").c_str(), 1);
        ::setenv("VELLUMARK_CONFIG_HOME", dir_.file("config").c_str(), 1);
        set_drives_root(dir_.file("drives"));
        C_UI::silent(1);
        ASSERT_EQ(MakeSureDriverRunning(), 1);
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            C_DRIVER_NT driver;
            driver.unmount_drive('*', 1);
            EXPECT_TRUE(stop_service(DRIVER_SERVICE_NAME));
        }
        C_UI::silent(0);
        set_drives_root("");
        ::unsetenv("VELLUMARK_RUNTIME_DIR");
        ::unsetenv("VELLUMARK_CONFIG_HOME");
        ::unsetenv("VELLUMARK_DRIVES_ROOT");
    }

    // The whole image, decrypted by the engine with the key the password unlocks.
    ::testing::AssertionResult decrypt_image(const std::string& path, const std::string& plain) {
        C_HEADER h;
        if (const VOLUME_ERROR e = h.open(path.c_str(), 1)) return ::testing::AssertionFailure() << "open " << e;
        C_CHUNK_PASS* chunk = nullptr;
        if (const VOLUME_ERROR e = h.decrypt_by_password(&chunk, k_password))
            return ::testing::AssertionFailure() << "decrypt_by_password " << e;
        // The sector cipher can be set up only now: the key becomes available once
        // decrypt_by_password has unlocked the header.
        C_VOLUME_SECTORS sectors;
        if (const VOLUME_ERROR e = sectors.set_key(h.encryption_type(), h.key()))
            return ::testing::AssertionFailure() << "set_key " << e;
        // The image begins right after the header. It must be whole 512-byte sectors, since those
        // are the cipher's unit: 1000 bytes would leave 488 over and is reported as a failure.
        std::vector<uint8_t> image = read_file(path, h.header_size());
        if (image.empty() || image.size() % 512) return ::testing::AssertionFailure() << "image " << image.size();
        // Sectors are numbered from the start of the image, not of the file, so the first one
        // after the header is 0.
        if (!sectors.decrypt(image.data(), image.size() / 512, 0)) return ::testing::AssertionFailure() << "decrypt";
        write_file(plain, image);
        return ::testing::AssertionSuccess();
    }

    format_test::TempDir dir_;
    bool started_ = false;
};

// Keeps the progress reports in order. The context is the log's own address, so the log has to
// live until attempt_create_volume returns; returning 1 lets the creation go on.
struct ProgressLog {
    std::vector<std::pair<int, int>> reports;
    static int routine(uintptr_t context, int percent, int code) {
        reinterpret_cast<ProgressLog*>(context)->reports.emplace_back(percent, code);
        return 1;
    }
};

class NtfsEveryType : public NewVolumeOnDriver, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(NtfsEveryType, FormattedThroughTheDriver) {
    const std::string path = dir_.file("Tax Papers.vmkv");
    C_NEWVOL_200 nv;
    nv.encryption_type(GetParam());
    nv.filesystem(FS_NTFS, path.c_str());
    ProgressLog log;
    nv.progress = &ProgressLog::routine;
    nv.context = reinterpret_cast<uintptr_t>(&log);
    ASSERT_EQ(nv.attempt_create_volume(path.c_str(), 16384, k_password), VE_SUCCESS);
    ASSERT_FALSE(log.reports.empty());
    EXPECT_EQ(log.reports.back(), std::make_pair(100, 0)) << "the formatter succeeded";

    C_DRIVER_NT driver;
    char letter = 0;
    // The formatter needed the volume mounted; VE_NOT_OPEN shows that no drive still holds the
    // file before the test reads it directly.
    EXPECT_EQ(driver.find_drive(&letter, path.c_str()), VE_NOT_OPEN) << "the formatting mount is closed";

    const std::string plain = dir_.file("plain.img");
    ASSERT_TRUE(decrypt_image(path, plain));
    const format_test::RunResult info = run(vmk_test::outside_tool("ntfsinfo") + " -m '" + plain + "'");
    EXPECT_EQ(info.status, 0) << info.output;
    const format_test::RunResult label = run(vmk_test::outside_tool("ntfslabel") + " '" + plain + "'");
    // The label is the file name without its folder and extension; ntfslabel ends its output with
    // a newline.
    EXPECT_EQ(label.output, "Tax Papers\n");
}

INSTANTIATE_TEST_SUITE_P(Types, NtfsEveryType, ::testing::ValuesIn([] {
                             std::vector<uint16_t> types;
                             for (uint16_t t = 0; t <= 20; ++t)
                                 if (cipher_routine_for_type(t)) types.push_back(t);
                             return types;
                         }()),
                         [](const auto& info) { return "type" + std::to_string(info.param); });

// One file system to try. read_back is a printf format with exactly one %s, which receives the
// path of the decrypted image.
struct TakeCase {
    const char* what;
    int filesystem;
    uint64_t size_kb;
    const char* read_back;  // prints the file's content from the plain image
};

// A note goes in through the mounted drive and comes back through an outside tool reading the
// decrypted image, so the driver's writes and the engine's sector decryption have to agree on key
// and sector numbering.
TEST_F(NewVolumeOnDriver, NewVolumesOpenOnADriveAndTakeFiles) {
    // The user-space FAT driver of the drive folders leaves FAT entry 1 as 0x8000 on FAT 16,
    // which fsck.fat accepts and mtools checks too strictly: its check is skipped.
    const TakeCase cases[] = {
        {"FAT12", FS_FAT12, 1440, "MTOOLS_SKIP_CHECK=1 mtype -i '%s' ::NOTE.TXT"},
        {"FAT16", FS_FAT16, 4096, "MTOOLS_SKIP_CHECK=1 mtype -i '%s' ::NOTE.TXT"},
        {"FAT32", FS_FAT32, 262408, "MTOOLS_SKIP_CHECK=1 mtype -i '%s' ::NOTE.TXT"},
        {"NTFS", FS_NTFS, 16384, "ntfscat '%s' note.txt"},
    };
    for (const TakeCase& c : cases) {
        const std::string path = dir_.file(std::string(c.what) + ".vmkv");
        C_NEWVOL_200 nv;
        nv.expandable = 0;
        nv.quick = 1;
        nv.filesystem(c.filesystem, path.c_str());
        ASSERT_EQ(nv.attempt_create_volume(path.c_str(), c.size_kb, k_password), VE_SUCCESS) << c.what;

        C_DRIVER_NT driver;
        int grace = 0;
        ASSERT_EQ(driver.mount('K', path.c_str(), k_password, 0, 0, &grace, 1, 1), VE_SUCCESS) << c.what;
        // No newline is written, so the tool's output can be compared with the bare word. The FAT
        // rows read it as NOTE.TXT, as FAT names ignore case.
        format_test::write_file(drive_folder('K') + "/note.txt", {'k', 'e', 'p', 't'});
        // Unmounted before the image is read, so that the note has reached the volume file.
        EXPECT_EQ(driver.unmount_drive('K', 0), VE_SUCCESS) << c.what;

        const std::string plain = dir_.file("plain.img");
        ASSERT_TRUE(decrypt_image(path, plain)) << c.what;
        char command[512];
        // snprintf cuts a command longer than 511 characters instead of overrunning the buffer;
        // the comparison below would then fail.
        std::snprintf(command, sizeof command, c.read_back, plain.c_str());
        EXPECT_EQ(run(command).output, "kept") << c.what;
        // The FAT 32 case takes about 256 MB for the volume and as much again for its plain image,
        // so both go before the next case.
        std::remove(plain.c_str());
        std::remove(path.c_str());
    }
}

// An NTFS volume tells its size but cannot be resized, neither when asked nor by the rule
// applied before a mount; its image stays exactly as it was and checks clean.
TEST_F(NewVolumeOnDriver, NtfsVolumeKeepsItsSize) {
    const std::string path = dir_.file("Ledger.vmkv");
    C_NEWVOL_200 nv;
    nv.filesystem(FS_NTFS, path.c_str());
    nv.quick = 1;
    ASSERT_EQ(nv.attempt_create_volume(path.c_str(), 16384, k_password), VE_SUCCESS);
    C_HEADER h;
    ASSERT_EQ(h.open(path.c_str(), 0), VE_SUCCESS);
    C_CHUNK_PASS* chunk = nullptr;
    ASSERT_EQ(h.decrypt_by_password(&chunk, k_password), VE_SUCCESS);
    // The encrypted image as created, kept to compare byte for byte after the refused resizes and
    // the mount record.
    const std::vector<uint8_t> image = read_file(path, h.header_size());
    ASSERT_EQ(image.size(), 16384u * 1024);

    uint64_t current = 0, least = 0, most = 0;
    // With both limits null just the current size is asked for, which NTFS can answer; asking for
    // either limit brings the refusal.
    EXPECT_EQ(h.get_resize_specs(&current, nullptr, nullptr), VE_SUCCESS);
    EXPECT_EQ(current, 16384u * 1024);
    EXPECT_EQ(h.get_resize_specs(&current, &least, nullptr), VE_NTFS_NOT_RESIZABLE);
    EXPECT_EQ(h.get_resize_specs(&current, nullptr, &most), VE_NTFS_NOT_RESIZABLE);
    EXPECT_EQ(h.attempt_resize(32768u * 1024, 1, 1, nullptr, 0), VE_NTFS_NOT_RESIZABLE);
    EXPECT_EQ(h.attempt_resize(8192u * 1024, 0, 1, nullptr, 0), VE_NTFS_NOT_RESIZABLE);

    // A rule to grow a full volume and shrink an empty one: the mount goes ahead as it is.
    h.image().fixed().auto_expand_percent = 50;
    h.image().fixed().auto_shrink_percent = 40;
    h.image().mark_fixed_changed();
    S_MOUNT_NT record{};
    ASSERT_EQ(h.fill_mount_nt(&record), VE_SUCCESS);
    // The geometry handed to the mount still multiplies out to 16777216 bytes. Widening the first
    // factor keeps the whole product in 64 bits.
    EXPECT_EQ(uint64_t{record.cylinders.get()} * h.sectors_per_track() * h.tracks_per_cylinder() * 512, current);
    h.file().close();

    EXPECT_EQ(read_file(path, h.header_size()), image);
    EXPECT_EQ(std::filesystem::file_size(path), h.header_size() + image.size());
    const std::string plain = dir_.file("plain.img");
    ASSERT_TRUE(decrypt_image(path, plain));
    // With -n ntfsfix reports without writing, so the check that follows examines the image as it
    // was decrypted.
    const format_test::RunResult fix = run(vmk_test::outside_tool("ntfsfix") + " -n '" + plain + "'");
    EXPECT_EQ(fix.status, 0) << fix.output;
    const format_test::RunResult check = run(vmk_test::outside_tool("ntfsresize") + " --check '" + plain + "'");
    EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
