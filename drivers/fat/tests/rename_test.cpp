// Renames that fail part way: the new entry does not fit a full folder (the fixed root of
// FAT12/16, or any folder on a volume with no cluster left to grow it by), or the folder
// being moved cannot be read. Either way the rename fails whole: the source and the file
// it would have replaced stay as they were, in the mounted volume and on the disk
// (fsck.fat -n, mtools). A rename over a file that fits still goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;

const uint64_t root = C_FAT_VOLUME::root_ino;

// Roots that fill in a few entries: the fixed roots of FAT12/16 made small, and a FAT32
// root of one cluster on a volume with no free cluster left for it to grow by.
const S_FORMAT small_roots[] = {
    {"fat12", 1024, "-F 12 -r 16"},
    {"fat16", 4096, "-F 16 -s 1 -r 16"},
    {"fat32 full", 40960, "-F 32 -s 1"},
};

// The root as the cases need it, every slot taken:
//   sub/            new.txt (a file) and dir/inner.txt (a folder to move)
//   src.txt         a source in the root itself
//   keep.txt        so that src.txt and the target are not neighbours
//   OLD.TXT, EMPTY  the targets: short names alone, one slot each
//   fill.bin        on FAT32, every cluster left
//   f0, f1, ...     filler to the end of the root
void fill_root(C_FAT_VOLUME& v)
{
    S_FAT_ATTR a;
    ASSERT_EQ(v.mkdir(root, "sub", 0755, a), 0);
    ASSERT_EQ(v.mkdir(a.ino, "dir", 0755, a), 0);
    make_file(v, "/sub/dir/inner.txt", "inner");
    make_file(v, "/sub/new.txt", "the new version");
    make_file(v, "/src.txt", "from the root");
    make_file(v, "/keep.txt", "keep");
    make_file(v, "/OLD.TXT", std::string(5000, 'o'));
    ASSERT_EQ(v.mkdir(root, "EMPTY", 0755, a), 0);
    S_FAT_STATFS s;
    if (v.geometry().type == E_FAT_TYPE::FAT32) {
        ASSERT_EQ(v.statfs(s), 0);
        make_file(v, "/fill.bin", std::string(s.free_clusters * s.cluster_bytes, 'x'));
        ASSERT_EQ(v.statfs(s), 0);
        ASSERT_EQ(s.free_clusters, 0u);
    }
    int r = 0;
    for (int i = 0; i < 64 && r == 0; ++i)
        r = v.create(root, "f" + std::to_string(i), 0644, a);
    ASSERT_EQ(r, -ENOSPC) << "the root never filled";
}

TEST(FatRename, FailedRenameKeepsTheReplacedFile)
{
    const struct {
        const char* what;
        const char* from;      // folder of the source, "" for the root
        const char* name;
        const char* target;    // as stored
        const char* new_name;  // the same name in a spelling that needs a long entry
        bool folder;
        bool target_open;
    } cases[] = {
        {"file from a folder", "sub", "new.txt", "OLD.TXT", "Old.txt", false, false},
        {"file within the root", "", "src.txt", "OLD.TXT", "Old.txt", false, false},
        {"over an open file", "sub", "new.txt", "OLD.TXT", "Old.txt", false, true},
        {"folder over an empty folder", "sub", "dir", "EMPTY", "Empty", true, false},
    };
    for (const S_FORMAT& f : small_roots) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ", " + c.what);
            C_TEMP_DIR tmp;
            std::string img = tmp / "v.img";
            make_image(img, f.kib, f.args);
            const std::string source = std::string(*c.from != '\0' ? "/" : "") + c.from + "/" + c.name;
            const std::string target = std::string("/") + c.target;
            const std::string source_file = c.folder ? source + "/inner.txt" : source;
            std::string source_data, target_data;
            {
                auto m = mount_image(img);
                ASSERT_TRUE(m);
                C_FAT_VOLUME& v = *m->volume;
                fill_root(v);
                if (HasFatalFailure())
                    return;
                source_data = volume_read(v, source_file);
                if (!c.folder) {
                    target_data = volume_read(v, target);
                }
                S_FAT_ATTR from, before, after;
                ASSERT_EQ(v.lookup_path(source.substr(0, source.rfind('/')), from), 0);
                ASSERT_EQ(v.lookup_path(target, before), 0);
                S_FAT_STATFS s0, s1;
                ASSERT_EQ(v.statfs(s0), 0);
                if (c.target_open) {
                    ASSERT_EQ(v.open(before.ino, false), 0);
                }

                EXPECT_EQ(v.rename(from.ino, c.name, root, c.new_name, 0), -ENOSPC);

                ASSERT_EQ(v.lookup_path(target, after), 0) << "the replaced entry is gone";
                EXPECT_EQ(after.ino, before.ino);
                EXPECT_EQ(after.size, before.size);
                EXPECT_EQ(volume_read(v, source_file), source_data);
                if (!c.folder) {
                    EXPECT_EQ(volume_read(v, target), target_data);
                }
                ASSERT_EQ(v.statfs(s1), 0);
                EXPECT_EQ(s1.free_clusters, s0.free_clusters) << "clusters were given up";
                if (c.target_open) {
                    // The handle's release must not take the file with it.
                    std::string back(target_data.size(), '\0');
                    EXPECT_EQ(v.read(before.ino, 0, back.size(), back.data()), static_cast<ssize_t>(back.size()));
                    EXPECT_EQ(back, target_data);
                    ASSERT_EQ(v.release(before.ino), 0);
                    EXPECT_EQ(volume_read(v, target), target_data);
                }
                // The volume goes on as usual: the name still resolves to the one entry.
                S_FAT_ATTR again;
                EXPECT_EQ(v.lookup(root, c.new_name, again), 0);
                EXPECT_EQ(again.ino, before.ino);
            }
            EXPECT_EQ(fsck_remarks(img), "");
            EXPECT_EQ(mtools_read(img, source_file), source_data);
            if (c.folder) {
                mdir(img, target);  // fails the test when mtools cannot list it
            } else {
                EXPECT_EQ(mtools_read(img, target), target_data);
            }

            // Under the name as stored the new entry takes the replaced one's slot.
            {
                auto m = mount_image(img);
                ASSERT_TRUE(m);
                C_FAT_VOLUME& v = *m->volume;
                S_FAT_ATTR from;
                ASSERT_EQ(v.lookup_path(source.substr(0, source.rfind('/')), from), 0);
                ASSERT_EQ(v.rename(from.ino, c.name, root, c.target, 0), 0);
            }
            EXPECT_EQ(fsck_remarks(img), "");
            std::string got;
            EXPECT_FALSE(mtools_try_read(img, source_file, got)) << "the source is still there";
            const std::string moved = c.folder ? target + "/inner.txt" : target;
            EXPECT_EQ(mtools_read(img, moved), source_data);
        }
    }
}

// A device whose reads fail once armed; writes go through.
class C_READ_FAULT_DEVICE : public C_FAT_DEVICE {
public:
    explicit C_READ_FAULT_DEVICE(C_FAT_DEVICE& under) : under_(under) {}
    void fail_reads(bool on) { failing_ = on; }
    uint64_t size_bytes() const override { return under_.size_bytes(); }
    int read(uint64_t offset, size_t length, void* buffer) override
    {
        return failing_ ? -EIO : under_.read(offset, length, buffer);
    }
    int write(uint64_t offset, size_t length, const void* buffer) override
    {
        return under_.write(offset, length, buffer);
    }
    int flush() override { return under_.flush(); }

private:
    C_FAT_DEVICE& under_;
    std::atomic<bool> failing_{false};
};

// A folder moved to another parent gets a new ".."; when its cluster cannot be read the
// move is refused, never done with ".." left pointing at the old parent.
TEST(FatRename, UnreadableFolderStaysWhereItWas)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img";
    make_image(img, 4096, "-F 16 -s 1");
    {
        auto m = mount_image(img);
        ASSERT_TRUE(m);
        C_FAT_VOLUME& v = *m->volume;
        S_FAT_ATTR a;
        ASSERT_EQ(v.mkdir(root, "a", 0755, a), 0);
        ASSERT_EQ(v.mkdir(a.ino, "moved", 0755, a), 0);
        make_file(v, "/a/moved/f", "inside");
        ASSERT_EQ(v.mkdir(root, "b", 0755, a), 0);
    }
    {
        C_FAT_FILE_DEVICE file;
        ASSERT_EQ(file.open(img, false), 0);
        C_READ_FAULT_DEVICE device(file);
        std::unique_ptr<C_FAT_VOLUME> volume;
        std::string why;
        ASSERT_EQ(C_FAT_VOLUME::mount(device, false, volume, &why), 0) << why;
        C_FAT_VOLUME& v = *volume;
        // Both parents are read in; the folder to move is only looked up.
        S_FAT_ATTR a, b, moved;
        ASSERT_EQ(v.lookup_path("/a", a), 0);
        ASSERT_EQ(v.lookup_path("/a/moved", moved), 0);
        ASSERT_EQ(v.lookup_path("/b", b), 0);
        ASSERT_EQ(v.readdir(b.ino, 0, [](const std::string&, const S_FAT_ATTR&, uint64_t) { return true; }), 0);

        device.fail_reads(true);
        EXPECT_EQ(v.rename(a.ino, "moved", b.ino, "moved", 0), -EIO);
        device.fail_reads(false);

        S_FAT_ATTR x;
        EXPECT_EQ(v.lookup(b.ino, "moved", x), -ENOENT);
        ASSERT_EQ(v.lookup(a.ino, "moved", x), 0);
        EXPECT_EQ(x.ino, moved.ino);
        EXPECT_EQ(volume_read(v, "/a/moved/f"), "inside");
        // With the cluster readable the same move goes on.
        ASSERT_EQ(v.rename(a.ino, "moved", b.ino, "moved", 0), 0);
        EXPECT_EQ(volume_read(v, "/b/moved/f"), "inside");
        volume.reset();
    }
    EXPECT_EQ(fsck_remarks(img), "");
    EXPECT_EQ(mtools_read(img, "/b/moved/f"), "inside");
}

}  // namespace
