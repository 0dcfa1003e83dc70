// Clusters freed by rename over a file, truncation or unlink while the FAT and folders on
// the disk still give them to their old file: power cut and server killed before the next
// write-back leave that file as it was acknowledged (or as the change left it), never with
// another file's data in it; a volume whose only free clusters are such ones still takes
// a write, and a truly full one answers ENOSPC. The images are checked with fsck.fat -n
// and mtools.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;

// Cheap, seed-dependent bytes: enough to tell files apart, fast for tens of MiB.
std::string pattern(size_t n, uint64_t seed)
{
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// A device that loses power on cut(): from then on nothing more reaches the image.
class C_CUT_DEVICE : public C_FAT_DEVICE {
public:
    explicit C_CUT_DEVICE(C_FAT_DEVICE& under) : under_(under) {}
    void cut() { cut_ = true; }
    uint64_t size_bytes() const override { return under_.size_bytes(); }
    int read(uint64_t offset, size_t length, void* buffer) override { return under_.read(offset, length, buffer); }
    int write(uint64_t offset, size_t length, const void* buffer) override
    {
        return cut_ ? -EIO : under_.write(offset, length, buffer);
    }
    int flush() override { return cut_ ? -EIO : under_.flush(); }

private:
    C_FAT_DEVICE& under_;
    std::atomic<bool> cut_{false};
};

struct S_CUT_VOLUME {
    C_FAT_FILE_DEVICE file;
    std::unique_ptr<C_CUT_DEVICE> device;
    std::unique_ptr<C_FAT_VOLUME> volume;

    bool open(const std::string& image)
    {
        if (file.open(image, false) != 0)
            return false;
        device = std::make_unique<C_CUT_DEVICE>(file);
        std::string why;
        int r = C_FAT_VOLUME::mount(*device, false, volume, &why);
        EXPECT_EQ(r, 0) << why;
        return r == 0;
    }
    // The power goes: the volume is dropped without another byte written.
    void crash()
    {
        device->cut();
        volume.reset();
        file.close();
    }
};

const S_FORMAT loss_formats[] = {
    {"fat12", 1024, "-F 12 -s 1"},
    {"fat16", 4096, "-F 16 -s 1"},
    {"fat32", 40960, "-F 32 -s 1"},
};

enum class E_LOSS { RENAMED_OVER, TRUNCATED, SHORTENED, UNLINKED, FOLDER_REMOVED };

constexpr size_t shortened_size = 1000;

TEST(FatFreedClusters, PowerCutLeavesTheAcknowledgedFileWhole)
{
    const struct {
        const char* name;
        E_LOSS loss;
    } losses[] = {
        {"renamed over", E_LOSS::RENAMED_OVER},
        {"truncated", E_LOSS::TRUNCATED},
        {"shortened", E_LOSS::SHORTENED},
        {"unlinked", E_LOSS::UNLINKED},
        {"folder removed", E_LOSS::FOLDER_REMOVED},
    };
    const uint64_t root = C_FAT_VOLUME::root_ino;
    for (const S_FORMAT& f : loss_formats) {
        for (const auto& l : losses) {
            SCOPED_TRACE(std::string(f.name) + ", " + l.name);
            C_TEMP_DIR tmp;
            std::string img = tmp / "v.img";
            make_image(img, f.kib, f.args);
            const std::string old_data = pattern(48 * 1024, 1), new_data = pattern(40 * 1024, 2);
            const std::string other_head = pattern(100, 3), other_tail = pattern(48 * 1024, 4);
            {
                S_CUT_VOLUME cv;
                ASSERT_TRUE(cv.open(img));
                C_FAT_VOLUME& v = *cv.volume;
                // "other" ends right before the old file's clusters, so that growing it
                // asks for exactly those first.
                uint64_t other = make_file(v, "/other.bin", other_head);
                S_FAT_SETATTR c;
                S_FAT_ATTR a;
                uint64_t old = 0;
                if (l.loss == E_LOSS::FOLDER_REMOVED) {
                    ASSERT_EQ(v.mkdir(root, "old", 0755, a), 0);
                    old = a.ino;
                } else {
                    old = make_file(v, "/old.bin", old_data);
                }
                ASSERT_EQ(v.fsync(old), 0);
                switch (l.loss) {
                case E_LOSS::RENAMED_OVER: {
                    uint64_t tmp_file = make_file(v, "/new.tmp", new_data);
                    ASSERT_EQ(v.fsync(tmp_file), 0);
                    ASSERT_EQ(v.rename(root, "new.tmp", root, "old.bin", 0), 0);
                    break;
                }
                case E_LOSS::TRUNCATED:
                case E_LOSS::SHORTENED:
                    c.set_size = true;
                    c.size = l.loss == E_LOSS::TRUNCATED ? 0 : shortened_size;
                    ASSERT_EQ(v.setattr(old, c, a), 0);
                    break;
                case E_LOSS::UNLINKED:
                    ASSERT_EQ(v.unlink(root, "old.bin"), 0);
                    break;
                case E_LOSS::FOLDER_REMOVED:
                    ASSERT_EQ(v.rmdir(root, "old"), 0);
                    break;
                }
                ASSERT_EQ(v.write(other, other_head.size(), other_tail.size(), other_tail.data()),
                          static_cast<ssize_t>(other_tail.size()));
                ASSERT_EQ(volume_read(v, "/other.bin"), other_head + other_tail);
                cv.crash();
            }
            // A folder whose cluster took file data is full of nonsense entries to fsck.
            EXPECT_EQ(fsck_remarks(img, true), "");
            std::string got;
            bool found = l.loss != E_LOSS::FOLDER_REMOVED && mtools_try_read(img, "/old.bin", got);
            EXPECT_TRUE(found || l.loss == E_LOSS::UNLINKED || l.loss == E_LOSS::FOLDER_REMOVED);
            if (found) {
                bool as_before = got == old_data;
                bool as_changed = (l.loss == E_LOSS::RENAMED_OVER && got == new_data) ||
                                  (l.loss == E_LOSS::TRUNCATED && got.empty()) ||
                                  (l.loss == E_LOSS::SHORTENED && got == old_data.substr(0, shortened_size));
                EXPECT_TRUE(as_before || as_changed)
                    << "old.bin holds " << got.size() << " bytes, neither its acknowledged content nor the new";
            }
            got = mtools_read(img, "/other.bin");
            EXPECT_TRUE(got == other_head || got == other_head + other_tail) << got.size() << " bytes";
        }
    }
}

TEST(FatFreedClusters, OnlyFreedClustersLeftStillTakeAWrite)
{
    const uint64_t root = C_FAT_VOLUME::root_ino;
    for (const S_FORMAT& f : loss_formats) {
        for (bool clean_end : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (clean_end ? ", unmounted" : ", power cut"));
            C_TEMP_DIR tmp;
            std::string img = tmp / "v.img";
            make_image(img, f.kib, f.args);
            std::string refill;
            {
                S_CUT_VOLUME cv;
                ASSERT_TRUE(cv.open(img));
                C_FAT_VOLUME& v = *cv.volume;
                S_FAT_STATFS s;
                ASSERT_EQ(v.statfs(s), 0);
                const uint64_t all = s.free_clusters;
                const size_t cb = s.cluster_bytes;
                // One cluster for small.bin, the rest for big.bin.
                uint64_t small = make_file(v, "/small.bin", pattern(cb, 5));
                uint64_t big = make_file(v, "/big.bin", pattern(static_cast<size_t>(all - 1) * cb, 6));
                ASSERT_EQ(v.fsync(big), 0);
                ASSERT_NE(small, 0u);
                ASSERT_EQ(v.statfs(s), 0);
                EXPECT_EQ(s.free_clusters, 0u);
                S_FAT_ATTR more, sub;
                ASSERT_EQ(v.create(root, "more.bin", 0644, more), 0);
                EXPECT_EQ(v.write(more.ino, 0, 1, "x"), -ENOSPC) << "truly full";

                ASSERT_EQ(v.unlink(root, "big.bin"), 0);
                ASSERT_EQ(v.statfs(s), 0);
                EXPECT_EQ(s.free_clusters, all - 1) << "freed clusters count as free space";
                refill = pattern(static_cast<size_t>(all - 1) * cb, 7);
                EXPECT_EQ(v.write(more.ino, 0, refill.size(), refill.data()), static_cast<ssize_t>(refill.size()));
                ASSERT_EQ(v.statfs(s), 0);
                EXPECT_EQ(s.free_clusters, 0u);
                EXPECT_EQ(v.write(more.ino, refill.size(), 1, "x"), -ENOSPC) << "truly full again";
                EXPECT_EQ(v.mkdir(root, "sub", 0755, sub), -ENOSPC);
                // A new folder's cluster is an allocation like any other.
                ASSERT_EQ(v.unlink(root, "small.bin"), 0);
                EXPECT_EQ(v.mkdir(root, "sub", 0755, sub), 0);
                EXPECT_EQ(v.write(more.ino, refill.size(), 1, "x"), -ENOSPC);
                if (clean_end) {
                    v.shutdown(false);
                    cv.volume.reset();
                } else {
                    cv.crash();
                }
            }
            // Each unlink reached the disk before its clusters took new data.
            std::string got;
            EXPECT_FALSE(mtools_try_read(img, "/big.bin", got)) << "big.bin is back with " << got.size() << " bytes";
            EXPECT_FALSE(mtools_try_read(img, "/small.bin", got)) << "small.bin is back with " << got.size() << " bytes";
            if (clean_end) {
                EXPECT_EQ(fsck_remarks(img), "");
                EXPECT_TRUE(mtools_read(img, "/more.bin") == refill);
                mdir(img, "/sub");  // fails the test when mtools cannot list it
            } else {
                EXPECT_EQ(fsck_remarks(img, true), "");
            }
        }
    }
}

// The save pattern through the kernel: the new version written to a temporary file,
// fsynced and renamed over the old one; another file grows into the clusters the old
// version held; the server is killed before its next write-back.
TEST(FatFreedClusters, SaveByRenameSurvivesAKilledServer)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, 40960, "-F 32 -s 1");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    const std::string old_data = pattern(256 * 1024, 11), new_data = pattern(200 * 1024, 12);
    const std::string other_head = pattern(100, 13), other_tail = pattern(256 * 1024, 14);
    auto put = [&](const std::string& name, const std::string& data, int flags) {
        int fd = ::open((mnt + "/" + name).c_str(), O_WRONLY | O_CREAT | flags, 0644);
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << name;
        if (!(flags & O_APPEND)) {
            EXPECT_EQ(::fsync(fd), 0) << name;
        }
        // The close writes the kernel's cached pages through to the server.
        EXPECT_EQ(::close(fd), 0) << name;
    };
    {
        C_DRIVE drive;
        std::string out;
        ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
        put("other.bin", other_head, O_TRUNC);
        put("doc.bin", old_data, O_TRUNC);
        put("doc.tmp", new_data, O_TRUNC);
        ASSERT_EQ(::rename((mnt + "/doc.tmp").c_str(), (mnt + "/doc.bin").c_str()), 0);
        put("other.bin", other_tail, O_APPEND);
        drive.kill_hard();
        drive.detach();
    }
    EXPECT_EQ(fsck_remarks(img, true), "");
    std::string got = mtools_read(img, "/doc.bin");
    EXPECT_TRUE(got == old_data || got == new_data) << "doc.bin holds " << got.size() << " bytes of neither version";
    got = mtools_read(img, "/other.bin");
    EXPECT_TRUE(got == other_head || got == other_head + other_tail) << got.size() << " bytes";
}

// A device whose large reads wait at a gate while it is closed: a read of file data is
// held at the device while the rest of the volume goes on.
class C_GATE_DEVICE : public C_FAT_DEVICE {
public:
    C_GATE_DEVICE(C_FAT_DEVICE& under, size_t held_from) : under_(under), held_from_(held_from) {}
    void close_gate()
    {
        std::lock_guard<std::mutex> g(mu_);
        closed_ = true;
    }
    void open_gate()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    bool wait_held()
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(10), [&] { return held_ > 0; });
    }
    uint64_t size_bytes() const override { return under_.size_bytes(); }
    int read(uint64_t offset, size_t length, void* buffer) override
    {
        std::unique_lock<std::mutex> g(mu_);
        if (closed_ && length >= held_from_) {
            ++held_;
            cv_.notify_all();
            cv_.wait(g, [&] { return !closed_; });
        }
        g.unlock();
        return under_.read(offset, length, buffer);
    }
    int write(uint64_t offset, size_t length, const void* buffer) override
    {
        return under_.write(offset, length, buffer);
    }
    int flush() override { return under_.flush(); }

private:
    C_FAT_DEVICE& under_;
    const size_t held_from_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    int held_ = 0;
};

// A read of file data runs at the device without the volume lock, so truncating the file
// through another handle goes ahead meanwhile; but the clusters that frees take another
// file's data only after that read is done, so the read returns the file as it was and
// never the newcomer.
TEST(FatFreedClusters, ReadAtTheDeviceKeepsItsClustersFromOtherFiles)
{
    const uint64_t root = C_FAT_VOLUME::root_ino;
    for (const S_FORMAT& f : loss_formats) {
        SCOPED_TRACE(f.name);
        C_TEMP_DIR tmp;
        std::string img = tmp / "v.img";
        make_image(img, f.kib, f.args);
        C_FAT_FILE_DEVICE file;
        ASSERT_EQ(file.open(img, false), 0);
        const size_t span = 16 * 1024;  // the read held at the gate; nothing else reads as much
        C_GATE_DEVICE gate(file, span);
        std::unique_ptr<C_FAT_VOLUME> volume;
        std::string why;
        ASSERT_EQ(C_FAT_VOLUME::mount(gate, false, volume, &why), 0) << why;
        C_FAT_VOLUME& v = *volume;
        S_FAT_STATFS s;
        ASSERT_EQ(v.statfs(s), 0);
        const size_t cb = s.cluster_bytes;
        const uint64_t all = s.free_clusters;
        // big.bin takes every cluster left, so the newcomer can only have big.bin's.
        S_FAT_ATTR more;
        ASSERT_EQ(v.create(root, "more.bin", 0644, more), 0);
        const std::string old_data = pattern(static_cast<size_t>(all) * cb, 8);
        const uint64_t big = make_file(v, "/big.bin", old_data);
        ASSERT_EQ(v.fsync(big), 0);
        ASSERT_EQ(v.open(big, false), 0);

        gate.close_gate();
        std::string got(span, '\0');
        auto reader = std::async(std::launch::async, [&] { return v.read(big, 0, span, got.data()); });
        ASSERT_TRUE(gate.wait_held()) << "the read never reached the device";
        auto truncated = std::async(std::launch::async, [&] {
            S_FAT_SETATTR change;
            change.set_size = true;
            change.size = 0;
            S_FAT_ATTR a;
            return v.setattr(big, change, a);
        });
        const bool went_ahead = truncated.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(went_ahead) << "the read held the volume while it was at the device";
        const std::string new_data = pattern(static_cast<size_t>(all) * cb, 9);
        auto writer = std::async(std::launch::async,
                                 [&] { return v.write(more.ino, 0, new_data.size(), new_data.data()); });
        EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "freed clusters took new data while a read of them was at the device";
        gate.open_gate();

        ASSERT_EQ(reader.get(), static_cast<ssize_t>(span));
        EXPECT_TRUE(got == old_data.substr(0, span)) << "the read returned another file's data";
        EXPECT_EQ(truncated.get(), 0);
        EXPECT_EQ(writer.get(), static_cast<ssize_t>(new_data.size()));
        EXPECT_EQ(v.release(big), 0);
        v.shutdown(false);
        volume.reset();
        file.close();
        EXPECT_EQ(fsck_remarks(img), "");
        EXPECT_TRUE(mtools_read(img, "/more.bin") == new_data);
        EXPECT_EQ(mtools_read(img, "/big.bin"), "");
    }
}

}  // namespace
