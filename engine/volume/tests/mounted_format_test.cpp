/*
 * Tests file systems that are made through a mounted volume, with a fake mount in place of the
 * driver. The fixture creates a volume file with a zeroed header area and hands it to
 * format_new_volume; for NTFS that calls mount, formats the plain disk file it gets back, and
 * calls dismount, which encrypts the result into the volume. The tests then decrypt the volume
 * themselves and let outside tools judge it. FormatVolumeEx is tested on a volume that already
 * exists, where a failed mount is returned as the error itself.
 */
#include <gtest/gtest.h>

#include "engine/volume/mounted_format.h"
#include "engine/volume/volume_format.h"
#include "format_fixture.h"
#include "platform/files/host_file.h"
#include "platform/tests/test_util.h"

using namespace format_test;

namespace {

// Stands in for the driver: mounting decrypts the image behind the header into a disk
// file, dismounting encrypts the disk back into the volume, sector by sector.
class C_TEST_MOUNT final : public C_FORMAT_MOUNT {
public:
    explicit C_TEST_MOUNT(std::string disk, VOLUME_ERROR fail_with = VE_SUCCESS)
        : disk_(std::move(disk)), fail_with_(fail_with) {}

    // The call is counted and the password recorded before a failure is returned, but no disk file
    // is written then. Any password is accepted.
    VOLUME_ERROR mount(const std::string& volume_file, const char* password, std::string* disk) override {
        ++mounts;
        password_seen = password ? password : "";
        if (fail_with_) return fail_with_;
        volume_ = volume_file;
        std::vector<uint8_t> image = read_file(volume_file, k_data_offset);
        // XOR with the same sector numbers undoes itself, so apply both decrypts here and encrypts
        // in dismount. Numbering starts at 0 behind the header, as it must on both sides.
        C_NUMBERED_XOR::apply(image.data(), image.size() / 512, 0);
        write_file(disk_, image);
        *disk = disk_;
        return VE_SUCCESS;
    }
    void dismount() override {
        ++dismounts;
        std::vector<uint8_t> image = read_file(disk_);
        C_NUMBERED_XOR::apply(image.data(), image.size() / 512, 0);
        HostFile f;
        // The volume is opened anew by the path that mount stored, so dismount depends on an
        // earlier successful mount.
        ASSERT_EQ(f.open_existing(volume_, true), 0);
        ASSERT_EQ(f.write_at(k_data_offset, image.data(), image.size()), 0);
    }

    int mounts = 0, dismounts = 0;
    std::string password_seen;

private:
    std::string disk_, volume_;
    VOLUME_ERROR fail_with_;
};

struct MountProgress {
    std::vector<std::pair<int, int>> reports;
    static int routine(uintptr_t context, int percent, int code) {
        reinterpret_cast<MountProgress*>(context)->reports.emplace_back(percent, code);
        // Any answer but 0 lets the work go on.
        return 1;
    }
    uintptr_t context() { return reinterpret_cast<uintptr_t>(this); }
};

class MountedFormatTest : public ::testing::Test {
protected:
    // A new volume of size_kb with the given file system, formatted through mount.
    VOLUME_ERROR create(int filesystem, uint64_t size_kb, C_FORMAT_MOUNT& mount, MountProgress* log) {
        S_FORMAT_REQUEST r;
        r.cipher = &cipher;
        r.filesystem = filesystem;
        // EXPECT is used throughout because the ASSERT macros return without a value, which a
        // function with a result cannot do.
        EXPECT_EQ(compute_geometry(size_kb, &r.geometry), VE_SUCCESS);
        r.quick = true;
        r.file_name = volume;
        r.password = "pw 1";
        r.mount = &mount;
        r.progress = &MountProgress::routine;
        r.context = log->context();
        HostFile f;
        EXPECT_EQ(f.create_new(volume), 0);
        EXPECT_EQ(f.write_at(0, std::vector<uint8_t>(k_data_offset).data(), k_data_offset), 0);
        const VOLUME_ERROR e = format_new_volume(f, k_data_offset, r);
        // For NTFS the formatter has to let go of the file itself, as the mount opens it by name;
        // for the others it stays open for the caller.
        EXPECT_EQ(f.is_open(), filesystem != FS_NTFS) << "closed before the volume is mounted";
        return e;
    }
    // The volume's image, decrypted, in a file of its own.
    std::string decrypted() {
        std::vector<uint8_t> image = read_file(volume, k_data_offset);
        C_NUMBERED_XOR::apply(image.data(), image.size() / 512, 0);
        const std::string path = dir.file("decrypted.img");
        write_file(path, image);
        return path;
    }

    // Must stay the first member, since volume's initializer asks it for a path.
    TempDir dir;
    C_NUMBERED_XOR cipher;
    std::string volume = dir.file("my secrets.vmkv");
};

TEST_F(MountedFormatTest, NtfsVolumeIsFormattedThroughItsMount) {
    if (!have_tool("mkntfs") || !have_tool("ntfsinfo")) GTEST_SKIP() << "ntfs-3g tools needed";
    C_TEST_MOUNT mount(dir.file("disk"));
    MountProgress log;
    ASSERT_EQ(create(FS_NTFS, 16384, mount, &log), VE_SUCCESS);
    EXPECT_EQ(mount.mounts, 1);
    EXPECT_EQ(mount.dismounts, 1);
    EXPECT_EQ(mount.password_seen, "pw 1");
    ASSERT_GE(log.reports.size(), 2u);
    // The size check above guards this index. Minute counts stay below 65520, so this code cannot
    // be read as time left.
    EXPECT_EQ(log.reports[log.reports.size() - 2], std::make_pair(92, 65520));
    EXPECT_EQ(log.reports.back(), std::make_pair(100, 0));

    const std::string image = decrypted();
    const RunResult info = run(vmk_test::outside_tool("ntfsinfo") + " -m '" + image + "'");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Volume Name: My secrets"), std::string::npos) << info.output;
    if (have_tool("ntfsfix")) {
        const RunResult fix = run(vmk_test::outside_tool("ntfsfix") + " -n '" + image + "'");
        EXPECT_EQ(fix.status, 0) << fix.output;
    }
}

TEST_F(MountedFormatTest, FailedNtfsFormatEndsWithItsOwnCode) {
    const struct { VOLUME_ERROR mount_result; uint64_t size_kb; } cases[] = {
        {VE_NO_DRIVE_AVAILABLE, 16384},  // no letter to mount on
        {VE_DRIVER_NOT_INSTALLED, 16384},
        {VE_SUCCESS, 64},                 // mounted, but too small for NTFS
    };
    for (const auto& c : cases) {
        // The cases share one path, so the volume of the case before is removed first.
        std::filesystem::remove(volume);
        C_TEST_MOUNT mount(dir.file("disk"), c.mount_result);
        MountProgress log;
        // The volume itself is made; only its file system is missing.
        ASSERT_EQ(create(FS_NTFS, c.size_kb, mount, &log), VE_SUCCESS);
        // As create returns success even here, the code of the last report is what tells a missing
        // file system (0xFFFE) from a finished one (0).
        EXPECT_EQ(log.reports.back(), std::make_pair(100, 0xFFFE)) << c.mount_result;
        // A mount that succeeded is undone even when formatting fails; one that failed must not be
        // dismounted.
        EXPECT_EQ(mount.dismounts, c.mount_result == VE_SUCCESS ? 1 : 0);
    }
}

TEST_F(MountedFormatTest, FormatVolumeExResults) {
    if (!have_tool("mkfs.fat") || !have_tool("fsck.fat") || !have_tool("mkntfs")) GTEST_SKIP() << "dosfstools and ntfs-3g needed";
    // A volume without a file system yet (None), then formatted FAT through its mount.
    C_TEST_MOUNT none_mount(dir.file("unused"));
    MountProgress log;
    ASSERT_EQ(create(FS_NONE, 8192, none_mount, &log), VE_SUCCESS);
    EXPECT_EQ(none_mount.mounts, 0);

    C_TEST_MOUNT mount(dir.file("disk"));
    EXPECT_EQ(FormatVolumeEx(mount, volume.c_str(), "pw", FS_FAT16, "LABEL", nullptr, 0), VE_SUCCESS);
    EXPECT_EQ(mount.dismounts, 1);
    const RunResult fsck = run(vmk_test::outside_tool("fsck.fat") + " -n '" + decrypted() + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;

    C_TEST_MOUNT refused(dir.file("disk"), VE_NO_DRIVE_AVAILABLE);
    EXPECT_EQ(FormatVolumeEx(refused, volume.c_str(), "pw", FS_NTFS, "L", nullptr, 0), VE_NO_DRIVE_AVAILABLE);
    // No daemon serves this test's own runtime folder (one another test left in the shared
    // one must not answer here), so the driver cannot be reached.
    vmk_test::ScopedEnv no_daemon("VELLUMARK_RUNTIME_DIR", dir.file("run").c_str());
    EXPECT_EQ(FormatVolumeEx(volume.c_str(), "pw", FS_NTFS, "L", nullptr, 0), VE_DRIVER_NOT_INSTALLED);
}

}  // namespace
