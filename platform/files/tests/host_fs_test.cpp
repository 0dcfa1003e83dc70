/*
 * Checks how a path is sorted into a kind of host file system and how its free space is told,
 * first on mounts a Linux host has anyway, then on a small FAT image mounted through a loop
 * device.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/files/host_fs.h"
#include "platform/tests/outside_tool.h"

namespace {

std::string run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0 ? "ok" : "failed"; }

TEST(HostFsKind, ByFileSystemType) {
    // /dev/shm is tmpfs: large files, like NTFS; a file not made yet counts by its folder.
    EXPECT_EQ(host_fs_kind("/dev/shm"), HostFsKind::ntfs_like);
    EXPECT_EQ(host_fs_kind("/dev/shm/not/made/yet.vmkv"), HostFsKind::ntfs_like);
    EXPECT_EQ(host_fs_kind("/proc/self"), HostFsKind::other);
    uint64_t free_bytes = 0;
    ASSERT_EQ(host_free_bytes("/dev/shm/x.vmkv", &free_bytes), 0);
    EXPECT_GT(free_bytes, 0u);
}

TEST(HostFsKind, VfatHostIsFat32) {
    if (geteuid() != 0) GTEST_SKIP() << "loop-mounting needs root";
    if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    char tmpl[] = "/tmp/vmk-hostfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, image = dir + "/fat.img", mnt = dir + "/mnt";
    std::filesystem::create_directory(mnt);
    ASSERT_EQ(run_quiet("truncate -s 8M " + image + " && " + vmk_test::outside_tool("mkfs.fat") + " " + image), "ok");
    // A failed mount is only noted here: GTEST_SKIP returns at once, so the folder has to be
    // removed before the test may skip.
    const bool mounted = run_quiet("mount -o loop " + image + " " + mnt) == "ok";
    if (mounted) {
        EXPECT_EQ(host_fs_kind(mnt + "/new.vmkv"), HostFsKind::fat32);
        uint64_t free_bytes = 0;
        EXPECT_EQ(host_free_bytes(mnt, &free_bytes), 0);
        // The image is 8 MiB, and a fresh one must still offer more than 7 MiB after the file
        // system's own tables.
        EXPECT_GT(free_bytes, 7u << 20);
        // Must come before remove_all, which would otherwise descend into the mounted volume;
        // MNT_DETACH takes the mount out of the tree even while something still uses it.
        umount2(mnt.c_str(), MNT_DETACH);
    }
    std::filesystem::remove_all(dir);
    if (!mounted) GTEST_SKIP() << "no loop devices here";
}

}  // namespace
