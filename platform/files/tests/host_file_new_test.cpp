// New volume files: exclusive creation, unbuffered transfers, reserved space.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files/host_file.h"
#include "platform/files/os_files.h"

namespace {

class HostFileNewTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_dir("/tmp/vmk-hostnew-XXXXXX"); }
    void TearDown() override {
        for (const std::string& d : dirs_) std::filesystem::remove_all(d);
    }
    std::string make_dir(const char* pattern) {
        std::string tmpl = pattern;
        if (!mkdtemp(tmpl.data())) return {};
        dirs_.push_back(tmpl);
        return tmpl;
    }
    std::string dir_;
    std::vector<std::string> dirs_;
};

TEST_F(HostFileNewTest, CreateIsExclusiveAndPrivate) {
    const std::string path = dir_ + "/v.vmkv";
    HostFile f;
    ASSERT_EQ(f.create_new(path), 0);
    EXPECT_TRUE(f.writable());
    ASSERT_EQ(f.write_at(0, "new", 3), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string existing = dir_ + "/old";
    std::ofstream(existing) << "keep me";
    HostFile g;
    EXPECT_EQ(g.create_new(existing), EEXIST);
    EXPECT_FALSE(g.is_open());
    std::ifstream in(existing);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

// Unbuffered files take any transfer: whole aligned pages bypass the cache, odd ones
// go through it; a host that refuses unbuffered opens (tmpfs) is used buffered.
TEST_F(HostFileNewTest, UnbufferedTransfersOfAnyShape) {
    std::vector<std::string> folders = {dir_};
    const std::string shm = make_dir("/dev/shm/vmk-hostnew-XXXXXX");
    if (!shm.empty()) folders.push_back(shm);
    for (const std::string& folder : folders) {
        const std::string path = folder + "/u";
        HostFile f;
        ASSERT_EQ(f.create_new(path, HostFile::UNBUFFERED), 0) << folder;
        void* page = nullptr;
        ASSERT_EQ(posix_memalign(&page, 4096, 8192), 0);
        std::memset(page, 'A', 8192);
        EXPECT_EQ(f.write_at(4096, page, 8192), 0) << folder;
        EXPECT_EQ(f.write_at(512, "odd sector", 10), 0) << folder;  // neither aligned nor whole
        char back[10] = {};
        size_t done = 0;
        EXPECT_EQ(f.read_at(512, back, sizeof back, &done), 0);
        EXPECT_EQ(std::string(back, done), "odd sector");
        std::memset(page, 0, 8192);
        EXPECT_EQ(f.read_at(4096, page, 8192, &done), 0);
        EXPECT_EQ(done, 8192u);
        EXPECT_EQ(static_cast<char*>(page)[8191], 'A');
        std::free(page);
    }
}

TEST_F(HostFileNewTest, AllocateReservesAndSetSizeCuts) {
    const std::string path = dir_ + "/a";
    HostFile f;
    ASSERT_EQ(f.create_new(path), 0);
    ASSERT_EQ(f.allocate(4096, 64 << 20), 0);
    uint64_t size = 0;
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_EQ(size, 4096u + (64u << 20));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t{64} << 20);
    ASSERT_EQ(f.set_size(1000), 0);
    ASSERT_EQ(f.size(&size), 0);
    EXPECT_EQ(size, 1000u);
    // More than the disk holds.
    const int e = f.allocate(0, uint64_t{1} << 60);
    EXPECT_TRUE(e == EFBIG || e == ENOSPC) << e;
}

}  // namespace

// A host that compresses what it stores (btrfs mounted with compress=) is told as one, and
// a new volume file on it is kept out of the compression even in a folder that asks for it.
TEST_F(HostFileNewTest, CompressingHostIsToldAndNewFilesStayUncompressed) {
    if (::geteuid() != 0 || ::access("/usr/sbin/mkfs.btrfs", X_OK) != 0)
        GTEST_SKIP() << "needs root and btrfs-progs for a loop mount";
    const std::string image = dir_ + "/btrfs.img", mounted = dir_ + "/host";
    ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
    { std::ofstream(image).close(); }
    ASSERT_EQ(::truncate(image.c_str(), 200 << 20), 0);
    // mkfs.btrfs looks at every mount first, and a dead FUSE mount another program left
    // under /tmp stops it: it runs in a mount namespace of its own with /tmp hidden, on
    // the image it was handed open.
    const std::string make = "unshare -m sh -c \"exec 3<>'" + image +
                             "' && mount --make-rprivate / && mount -t tmpfs none /tmp && "
                             "/usr/sbin/mkfs.btrfs -q /proc/self/fd/3\" >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.btrfs cannot run here";
    if (std::system(("mount -o loop,compress=zstd '" + image + "' '" + mounted + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no loop mounts here";
    struct UNMOUNT {
        std::string folder;
        ~UNMOUNT() { (void)!std::system(("umount '" + folder + "'").c_str()); }
    } unmount{mounted};

    EXPECT_TRUE(os_is_dblspace_host_path((mounted + "/new.vmkv").c_str()));
    EXPECT_FALSE(os_is_dblspace_host_path((dir_ + "/new.vmkv").c_str()));

    // Files made in this folder are compressed unless they say otherwise.
    const std::string folder = mounted + "/compressed";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        int flags = 0;
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
        flags |= FS_COMPR_FL;
        ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
        ::close(fd);
    }
    HostFile f;
    ASSERT_EQ(f.create_new(folder + "/v.vmkv"), 0);
    EXPECT_TRUE(f.keep_uncompressed());
    f.close();
    const int fd = ::open((folder + "/v.vmkv").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    ::close(fd);
    EXPECT_EQ(flags & FS_COMPR_FL, 0);
    EXPECT_NE(flags & FS_NOCOMP_FL, 0);
}
