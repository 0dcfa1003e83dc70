// What a volume full of folder entries costs the server: a 20 MiB image of nine folders of
// 65,534 entries each, walked whole through the drive folder, keeps the server small, and
// what the kernel forgets the server lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;

constexpr uint32_t k_per_folder = 65534;  // with "." and "..", the most a folder holds

// mkfs.fat's 20 MiB FAT16 of 4 KiB clusters with as many full folders of empty files as
// fit; the number of folders.
uint32_t folder_heavy_image(const std::string& img)
{
    make_image(img, 20480, "-F 16 -s 8");
    std::string bytes = read_file(img);
    const S_IMAGE_LAYOUT l = image_layout(bytes);
    auto* b = reinterpret_cast<uint8_t*>(bytes.data());
    const size_t fat_bytes = static_cast<size_t>(fat_get16(b + 22)) * fat_get16(b + 11);
    const uint32_t per_dir = (k_per_folder + 2) * 32 / l.cluster;
    const uint32_t folders = static_cast<uint32_t>((bytes.size() - l.data) / l.cluster / per_dir);
    auto entry = [](uint8_t* e, const char* name, uint8_t attr, uint32_t cluster) {
        std::memcpy(e, name, 11);
        e[11] = attr;
        fat_put16(e + 14, 0x6000);
        fat_put16(e + 16, 0x5821);
        fat_put16(e + 22, 0x6000);
        fat_put16(e + 24, 0x5821);
        fat_put16(e + 26, static_cast<uint16_t>(cluster));
    };
    size_t root_slot = free_root_entry(bytes, l.root);
    for (uint32_t d = 0; d < folders; ++d) {
        const uint32_t start = 2 + d * per_dir;
        for (uint32_t c = start; c < start + per_dir; ++c)
            for (uint32_t copy = 0; copy < b[16]; ++copy)
                fat_put16(b + l.fat + copy * fat_bytes + c * 2, static_cast<uint16_t>(c + 1 == start + per_dir ? 0xFFFF : c + 1));
        uint8_t* dir = b + l.data + (start - 2) * size_t{l.cluster};
        entry(dir, ".          ", fat_dirent::attr_directory, start);
        entry(dir + 32, "..         ", fat_dirent::attr_directory, 0);
        char name[24];
        for (uint32_t i = 0; i < k_per_folder; ++i) {
            std::snprintf(name, sizeof name, "E%07uTXT", i % 10000000);
            entry(dir + 64 + i * 32, name, fat_dirent::attr_archive, 0);
        }
        std::snprintf(name, sizeof name, "FOLDER%02u   ", d % 100);
        entry(b + root_slot, name, fat_dirent::attr_directory, start);
        root_slot += 32;
    }
    write_image(img, bytes);
    return folders;
}

// Names under folder, every folder read to its end.
uint64_t count_names(const std::string& folder)
{
    uint64_t n = 0;
    DIR* d = ::opendir(folder.c_str());
    EXPECT_NE(d, nullptr) << folder;
    if (d == nullptr)
        return 0;
    std::vector<std::string> below;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        ++n;
        if (e->d_type == DT_DIR)
            below.push_back(folder + "/" + name);
    }
    ::closedir(d);
    for (const std::string& f : below)
        n += count_names(f);
    return n;
}

// Resident memory once it has held still for a moment, within a limit.
uint64_t settled_rss_kib(pid_t pid)
{
    uint64_t last = memory_kib(pid, "VmRSS");
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const uint64_t now = memory_kib(pid, "VmRSS");
        if (now == last)
            break;
        last = now;
    }
    return last;
}

}  // namespace

TEST(FatFolderMemory, AFolderHeavyVolumeWalkedWholeCostsLittleAndIsLetGo)
{
    C_TEMP_DIR tmp;
    const std::string img = tmp / "folders.img", mnt = tmp / "mnt";
    const uint32_t folders = folder_heavy_image(img);
    ASSERT_EQ(folders, 9u);
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    C_DRIVE drive;
    std::string out;
    ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
    const uint64_t before = settled_rss_kib(drive.pid());
    EXPECT_EQ(count_names(mnt), uint64_t{folders} * (k_per_folder + 1));
    struct stat st {};
    EXPECT_EQ(::stat((mnt + "/FOLDER08/E0065533.TXT").c_str(), &st), 0);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps what is freed in quarantine and never gives it back:
    // the server's memory is measured in the release build.
    (void)before;
    std::printf("built with the address sanitizer: memory is not measured\n");
#else
    const uint64_t peak = memory_kib(drive.pid(), "VmHWM");
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, 128u * 1024) << "KiB at the peak for " << folders * k_per_folder << " entries";
    // The kernel's dentries and inodes dropped (root only): it forgets them all.
    std::ofstream drop("/proc/sys/vm/drop_caches");
    if (drop << "2" << std::endl) {
        const uint64_t after = settled_rss_kib(drive.pid());
        EXPECT_LT(after, before + 16 * 1024) << "KiB once the kernel forgot, against " << before << " before the walk";
    } else {
        std::printf("the kernel's caches cannot be dropped here: what it forgets is not measured\n");
    }
#endif
    EXPECT_EQ(drive.stop(), 0);
}

// A folder the kernel forgets while its new entries still wait in memory goes only once
// they are written, and a folder keeps its number when it is looked up again.
TEST(FatFolderMemory, AForgottenFolderKeepsItsChangesAndItsNumber)
{
    C_TEMP_DIR tmp;
    const std::string img = tmp / "v.img";
    make_image(img, 65536, "-F 32");
    {
        auto m = mount_image(img);
        ASSERT_TRUE(m);
        C_FAT_VOLUME& v = *m->volume;
        S_FAT_ATTR folder, file, again;
        ASSERT_EQ(v.mkdir(C_FAT_VOLUME::root_ino, "kept", 0755, folder), 0);
        ASSERT_EQ(v.create(folder.ino, "inside.txt", 0644, file), 0);
        ASSERT_EQ(v.write(file.ino, 0, 5, "hello"), 5);
        v.forget(file.ino, 1);
        v.forget(folder.ino, 1);
        ASSERT_EQ(v.lookup(C_FAT_VOLUME::root_ino, "kept", again), 0);
        EXPECT_EQ(again.ino, folder.ino);
        v.forget(again.ino, 1);
        ASSERT_EQ(v.sync_all(), 0);
        ASSERT_EQ(v.lookup(C_FAT_VOLUME::root_ino, "KEPT", again), 0);
        EXPECT_EQ(again.ino, folder.ino);
        EXPECT_EQ(volume_read(v, "/kept/inside.txt"), "hello");
    }
    EXPECT_EQ(fsck_remarks(img), "");
    EXPECT_EQ(mtools_read(img, "/kept/inside.txt"), "hello");
}
