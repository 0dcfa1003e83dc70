// Damaged and hostile images: boot sectors that lie, FAT chains that loop or leave the
// volume, folders reached twice, sizes beyond their chains. Each is refused or answered
// with an error; nothing crashes or reads past a buffer (the sanitizer build checks).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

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
