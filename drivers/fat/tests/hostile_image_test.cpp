// Damaged and hostile images: boot sectors that lie, FAT chains that loop or leave the
// volume, folders reached twice, sizes beyond their chains. Each is refused or answered
// with an error; nothing crashes or reads past a buffer (the sanitizer build checks).
// Chains that a delete or a write could turn into damage to another file keep the volume
// read-only, and a FAT declared larger than its clusters costs nothing for the excess.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;

// A FAT16 image (2 KiB clusters, 2 FATs, 512 root entries) with a file and a folder
// written by mtools.
std::string base_image(const C_TEMP_DIR& tmp)
{
    std::string img = tmp / "base.img";
    make_image(img, 32768, "-F 16 -s 4");
    write_file(tmp / "f", std::string(5000, 'f'));
    EXPECT_EQ(run("mmd -i " + quote(img) + " ::/dir && mcopy -i " + quote(img) + " " + quote(tmp / "f") +
                  " ::/file && mcopy -i " + quote(img) + " " + quote(tmp / "f") + " ::/dir/inner")
                  .status,
              0);
    return img;
}

struct S_LAYOUT {
    size_t fat, root, data;
    uint32_t cluster;
};
S_LAYOUT layout_of(const std::string& bytes)
{
    auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    uint32_t bps = fat_get16(b + 11);
    S_LAYOUT l;
    l.fat = static_cast<size_t>(fat_get16(b + 14)) * bps;
    l.root = l.fat + static_cast<size_t>(b[16]) * fat_get16(b + 22) * bps;
    l.data = l.root + static_cast<size_t>(fat_get16(b + 17)) * 32;
    l.cluster = bps * b[13];
    return l;
}

// The root entry whose short name starts with prefix.
size_t root_entry(const std::string& bytes, const char* prefix)
{
    S_LAYOUT l = layout_of(bytes);
    for (size_t off = l.root; off < l.data; off += 32)
        if (std::memcmp(&bytes[off], prefix, std::strlen(prefix)) == 0)
            return off;
    ADD_FAILURE() << "no entry " << prefix;
    return l.root;
}

// Everything a front end would do: walk every folder, read every file, then write.
void walk(C_FAT_VOLUME& v, uint64_t dir, int depth)
{
    if (depth > 8)
        return;
    std::vector<std::string> names;
    v.readdir(dir, 0, [&](const std::string& n, const S_FAT_ATTR&, uint64_t) {
        names.push_back(n);
        return true;
    });
    for (const auto& n : names) {
        S_FAT_ATTR a;
        if (v.lookup(dir, n, a) != 0)
            continue;
        if (a.is_dir) {
            walk(v, a.ino, depth + 1);
        } else {
            std::vector<char> buf(std::min<uint64_t>(a.size, 1 << 20));
            v.read(a.ino, 0, buf.size(), buf.data());
            v.write(a.ino, a.size, 3, "abc");
        }
    }
    S_FAT_ATTR a;
    v.create(dir, "new file", 0644, a);
}

using F_DAMAGE = std::function<void(std::string& bytes)>;

TEST(FatHostile, BadBootSectorsAreRefused)
{
    C_TEMP_DIR tmp;
    std::string good = read_file(base_image(tmp));
    struct S_CASE {
        const char* what;
        F_DAMAGE damage;
    } cases[] = {
        {"no jump", [](std::string& b) { b[0] = 0; }},
        {"bytes per sector 0", [](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[11]), 0); }},
        {"bytes per sector 1000", [](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[11]), 1000); }},
        {"bytes per sector 8192", [](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[11]), 8192); }},
        {"sectors per cluster 3", [](std::string& b) { b[13] = 3; }},
        {"sectors per cluster 0", [](std::string& b) { b[13] = 0; }},
        {"cluster of 128 KiB",
         [](std::string& b) {
             fat_put16(reinterpret_cast<uint8_t*>(&b[11]), 1024);
             b[13] = static_cast<char>(128);
         }},
        {"no reserved sectors", [](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[14]), 0); }},
        {"no FATs", [](std::string& b) { b[16] = 0; }},
        {"no root entries", [](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[17]), 0); }},
        {"FAT of 0 sectors", [](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[22]), 0); }},
        {"FAT too small", [](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[22]), 2); }},
        {"larger than the device",
         [](std::string& b) {
             fat_put16(reinterpret_cast<uint8_t*>(&b[19]), 0);
             fat_put32(reinterpret_cast<uint8_t*>(&b[32]), 0x7FFFFFFF);
         }},
        {"everything reserved", [](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[14]), 0xFFFF); }},
        {"truncated device", [](std::string& b) { b.resize(1024); }},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        std::string img = tmp / "bad.img";
        write_image(img, bytes);
        C_FAT_FILE_DEVICE dev;
        ASSERT_EQ(dev.open(img, false), 0);
        std::unique_ptr<C_FAT_VOLUME> v;
        std::string why;
        EXPECT_NE(C_FAT_VOLUME::mount(dev, false, v, &why), 0) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_FALSE(C_FAT_VOLUME::fat_volume_is_dirty(dev)) << c.what;
    }
}

TEST(FatHostile, BrokenChainsAndFoldersGiveErrors)
{
    C_TEMP_DIR tmp;
    std::string good = read_file(base_image(tmp));
    S_LAYOUT l = layout_of(good);
    auto fat_entry = [&](std::string& b, uint32_t c) { return reinterpret_cast<uint8_t*>(&b[l.fat + c * 2]); };
    auto first_cluster = [&](const std::string& b, const char* name) {
        return fat_get16(reinterpret_cast<const uint8_t*>(&b[root_entry(b, name) + 26]));
    };
    struct S_CASE {
        const char* what;
        F_DAMAGE damage;
        const char* path;  // what then fails with EIO
    } cases[] = {
        {"a chain that loops on itself",
         [&](std::string& b) {
             uint32_t c = first_cluster(b, "FILE");
             fat_put16(fat_entry(b, c), static_cast<uint16_t>(c));
         },
         "/file"},
        {"a chain that loops back",
         [&](std::string& b) {
             uint32_t c = first_cluster(b, "FILE");
             fat_put16(fat_entry(b, c + 1), static_cast<uint16_t>(c));
         },
         "/file"},
        {"a chain out of the volume",
         [&](std::string& b) { fat_put16(fat_entry(b, first_cluster(b, "FILE")), 0xFFF0); }, "/file"},
        {"a chain through a free cluster",
         [&](std::string& b) { fat_put16(fat_entry(b, first_cluster(b, "FILE")), 0); }, "/file"},
        {"a size beyond the chain",
         [&](std::string& b) { fat_put32(reinterpret_cast<uint8_t*>(&b[root_entry(b, "FILE") + 28]), 1 << 30); },
         "/file"},
        {"a first cluster out of range",
         [&](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[root_entry(b, "FILE") + 26]), 0xFFFE); },
         "/file"},
        {"a folder without a cluster",
         [&](std::string& b) { fat_put16(reinterpret_cast<uint8_t*>(&b[root_entry(b, "DIR") + 26]), 0); }, nullptr},
        {"a folder that holds itself",
         [&](std::string& b) {
             uint32_t c = first_cluster(b, "DIR");
             size_t entry = l.data + (c - 2) * l.cluster + 64;  // after "." and ".."
             std::memcpy(&b[entry], "LOOP       ", 11);
             b[entry + 11] = 0x10;
             fat_put16(reinterpret_cast<uint8_t*>(&b[entry + 26]), static_cast<uint16_t>(c));
         },
         nullptr},
        {"a folder full of noise",
         [&](std::string& b) {
             uint32_t c = first_cluster(b, "DIR");
             for (size_t i = 0; i < l.cluster; ++i)
                 b[l.data + (c - 2) * l.cluster + i] = static_cast<char>((i * 7919) ^ (i >> 3));
         },
         nullptr},
        {"long-name entries that lie",
         [&](std::string& b) {
             size_t e = root_entry(b, "FILE");
             // A lone "last part 20" long-name entry over the label slot before it.
             uint8_t* p = reinterpret_cast<uint8_t*>(&b[e - 32]);
             std::memset(p, 0xFF, 32);
             p[0] = 0x54;
             p[11] = 0x0F;
         },
         nullptr},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        std::string img = tmp / "bad.img";
        write_image(img, bytes);
        C_FAT_FILE_DEVICE dev;
        ASSERT_EQ(dev.open(img, false), 0);
        std::unique_ptr<C_FAT_VOLUME> v;
        if (C_FAT_VOLUME::mount(dev, false, v) != 0)
            continue;  // refusing is fine too
        if (c.path != nullptr) {
            S_FAT_ATTR a;
            ASSERT_EQ(v->lookup_path(c.path, a), 0) << c.what;
            char buf[8192];
            EXPECT_EQ(v->read(a.ino, 0, sizeof buf, buf), -EIO) << c.what;
        }
        walk(*v, C_FAT_VOLUME::root_ino, 0);
        v->shutdown(false);
    }
}

}  // namespace

namespace {

// The base image with a second file beside the first, each of three 2 KiB clusters.
std::string two_file_image(const C_TEMP_DIR& tmp)
{
    std::string img = base_image(tmp);
    write_file(tmp / "o", std::string(5000, 'o'));
    EXPECT_EQ(run("mcopy -i " + quote(img) + " " + quote(tmp / "o") + " ::/other").status, 0);
    return img;
}

// What a person does on a drive: append to a file, delete it, write new files and fsync
// them. On a volume whose chains are shared this is what destroys the other file.
void use_drive(const std::string& folder)
{
    run("head -c 8192 /dev/zero >> " + quote(folder + "/file"));
    run("rm -f " + quote(folder + "/file"));
    for (const char* name : {"/new1.bin", "/new2.bin"})
        run("head -c 65536 /dev/urandom > " + quote(folder + name) + " && sync " + quote(folder + name));
}

}  // namespace

// Chains that two entries share, that loop, or that run into a free cluster or past the
// last one: the volume is served read-only and names what it found, so no delete or
// write through the drive can change another file (here the other file and the folder
// beside the damaged one), and nothing on the image changes at all.
TEST(FatHostile, SharedAndBrokenChainsAreServedReadOnly)
{
    C_TEMP_DIR tmp;
    const std::string good = read_file(two_file_image(tmp));
    const S_LAYOUT l = layout_of(good);
    auto fat_entry = [&](std::string& b, uint32_t c) { return reinterpret_cast<uint8_t*>(&b[l.fat + c * 2]); };
    auto first_cluster = [&](const std::string& b, const char* name) {
        return static_cast<uint32_t>(fat_get16(reinterpret_cast<const uint8_t*>(&b[root_entry(b, name) + 26])));
    };
    auto last_cluster = [&](std::string& b, const char* name) {
        uint32_t c = first_cluster(b, name);
        while (fat_get16(fat_entry(b, c)) < 0xFFF8)
            c = fat_get16(fat_entry(b, c));
        return c;
    };
    auto first_free = [&](std::string& b) {
        uint32_t c = 2;
        while (fat_get16(fat_entry(b, c)) != 0)
            ++c;
        return c;
    };
    const uint32_t clusters = static_cast<uint32_t>(
        (good.size() / 512 - l.data / 512) / (l.cluster / 512));
    struct S_CASE {
        const char* what;
        F_DAMAGE damage;
        const char* names;   // what the finding names
        const char* victim;  // what a delete or write of /file would change
        char victim_fill;    // its 5000 bytes as made
    } cases[] = {
        {"a file's chain running on into another file's",
         [&](std::string& b) {
             fat_put16(fat_entry(b, last_cluster(b, "FILE")), static_cast<uint16_t>(first_cluster(b, "OTHER")));
         },
         "/file and /other share cluster", "/other", 'o'},
        {"two files starting at one cluster",
         [&](std::string& b) {
             fat_put16(reinterpret_cast<uint8_t*>(&b[root_entry(b, "OTHER") + 26]),
                       static_cast<uint16_t>(first_cluster(b, "FILE")));
         },
         "/file and /other share cluster", "/other", 'f'},
        {"a file's chain running into a folder's",
         [&](std::string& b) {
             fat_put16(fat_entry(b, last_cluster(b, "FILE")), static_cast<uint16_t>(first_cluster(b, "DIR")));
         },
         "/dir", "/dir/inner", 'f'},
        {"a chain that loops",
         [&](std::string& b) {
             fat_put16(fat_entry(b, last_cluster(b, "FILE")), static_cast<uint16_t>(first_cluster(b, "FILE")));
         },
         "/file: its chain loops", "/other", 'o'},
        {"a chain into a free cluster",
         [&](std::string& b) { fat_put16(fat_entry(b, last_cluster(b, "FILE")), static_cast<uint16_t>(first_free(b))); },
         "/file: its chain runs into a free cluster", "/other", 'o'},
        {"a chain past the last cluster",
         [&](std::string& b) { fat_put16(fat_entry(b, last_cluster(b, "FILE")), static_cast<uint16_t>(clusters + 2)); },
         "/file: its chain runs past", "/other", 'o'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        c.damage(bytes);
        const std::string img = tmp / "bad.img", mnt = tmp / "mnt";
        write_image(img, bytes);
        {
            auto m = mount_image(img);
            ASSERT_TRUE(m);
            EXPECT_TRUE(m->volume->read_only());
            EXPECT_NE(m->volume->damage().find(c.names), std::string::npos) << m->volume->damage();
        }
        ::mkdir(mnt.c_str(), 0755);
        {
            C_DRIVE drive;
            std::string out;
            ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
            EXPECT_NE(out.find("damaged cluster chains"), std::string::npos) << out;
            use_drive(mnt);
            EXPECT_EQ(drive.stop(), 0);
        }
        std::string victim;
        EXPECT_TRUE(mtools_try_read(img, c.victim, victim) && victim == std::string(5000, c.victim_fill))
            << c.victim << " changed";
        EXPECT_TRUE(read_file(img) == bytes) << "the image changed";
    }
}

namespace {

// Peak resident memory of a process, in KiB; 0 when it cannot be read.
uint64_t peak_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace

// A 2 GiB FAT32 of 70,000 clusters whose boot sector declares two FATs of about 1 GB
// each (sound otherwise: fsck.fat finds nothing): only the FAT its clusters need is read,
// so serving it costs memory for 70,000 clusters, and what is written lands in both copies.
TEST(FatHostile, DeclaredFatFarLargerThanItsClustersCostsNoMemory)
{
    constexpr uint32_t total = 4194304, reserved = 32, clusters = 70000;
    constexpr uint32_t fat_sectors = (total - reserved - clusters * 2) / 2;
    C_TEMP_DIR tmp;
    const std::string img = tmp / "big.img", mnt = tmp / "mnt";
    {
        uint8_t boot[512] = {0xEB, 0x58, 0x90, 'M', 'S', 'W', 'I', 'N', '4', '.', '1'};
        fat_put16(boot + 11, 512);
        boot[13] = 2;
        fat_put16(boot + 14, reserved);
        boot[16] = 2;
        boot[21] = 0xF8;
        fat_put16(boot + 24, 32);
        fat_put16(boot + 26, 64);
        fat_put32(boot + 32, total);
        fat_put32(boot + 36, fat_sectors);
        fat_put32(boot + 44, 2);
        fat_put16(boot + 48, 1);
        fat_put16(boot + 50, 6);
        boot[64] = 0x80;
        boot[66] = 0x29;
        std::memcpy(boot + 71, "NO NAME    FAT32   ", 19);
        boot[510] = 0x55;
        boot[511] = 0xAA;
        uint8_t info[512] = {};
        fat_put32(info, 0x41615252);
        fat_put32(info + 484, 0x61417272);
        fat_put32(info + 488, clusters - 1);
        fat_put32(info + 492, 3);
        fat_put32(info + 508, 0xAA550000);
        uint8_t fat[12];
        fat_put32(fat, 0x0FFFFFF8);
        fat_put32(fat + 4, 0x0FFFFFFF);
        fat_put32(fat + 8, 0x0FFFFFFF);
        int fd = ::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{total} * 512), 0);
        for (off_t sector : {0, 6}) {
            ASSERT_EQ(::pwrite(fd, boot, 512, sector * 512), 512);
            ASSERT_EQ(::pwrite(fd, info, 512, (sector + 1) * 512), 512);
        }
        for (off_t copy : {0, 1})
            ASSERT_EQ(::pwrite(fd, fat, sizeof fat, (reserved + copy * off_t{fat_sectors}) * 512),
                      static_cast<ssize_t>(sizeof fat));
        ::close(fd);
    }
    ASSERT_EQ(fsck_remarks(img), "");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    C_DRIVE drive;
    std::string out;
    ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
    write_file(mnt + "/hello.txt", "hello");
    ASSERT_EQ(run("sync " + quote(mnt + "/hello.txt")).status, 0);
    const uint64_t peak = peak_kib(drive.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, 64u * 1024) << "KiB at the peak, for a FAT of " << clusters * 4 / 1024 << " KiB";
    ASSERT_EQ(drive.stop(), 0);
    EXPECT_EQ(fsck_remarks(img), "");
    EXPECT_EQ(mtools_read(img, "/hello.txt"), "hello");
}
