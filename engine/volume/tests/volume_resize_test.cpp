// Resizing real volumes: files put in with mtools before, checked with fsck.fat, minfo and
// mcopy after; the automatic resize offered before a mount; resizes killed midway.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/common/le.h"
#include "engine/driver/mount_records.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "engine/volume/fat_usage.h"
#include "engine/volume/new_volume.h"
#include "engine/volume/volume_sectors.h"
#include "format_fixture.h"

using namespace format_test;

namespace {

constexpr char k_password[] = "correct horse battery";

// Numbers taken from the boot sector, in 512-byte sectors; first_data counts from the start of the
// image, not of the file.
struct FatFacts {
    uint64_t total_sectors = 0;
    uint64_t first_data = 0;
    uint32_t cluster_sectors = 0;
};

// The volume's image, decrypted as far as its file system's own sectors and the first
// data clusters (where mtools puts a few files), in a plain file of the image's length.
class PlainImage {
public:
    PlainImage(std::string volume, std::string plain) : volume_(std::move(volume)), plain_(std::move(plain)) {}

    ::testing::AssertionResult load() {
        C_HEADER h;
        // Opened read-only: load just gathers the key, the offset and the layout, and leaves the
        // volume as it is.
        if (VOLUME_ERROR e = h.open(volume_.c_str(), 1)) return ::testing::AssertionFailure() << "open " << e;
        C_CHUNK_PASS* chunk = nullptr;
        if (VOLUME_ERROR e = h.decrypt_by_password(&chunk, k_password))
            return ::testing::AssertionFailure() << "password " << e;
        if (VOLUME_ERROR e = sectors_.set_key(h.encryption_type(), h.key()))
            return ::testing::AssertionFailure() << "key " << e;
        offset_ = h.header_size();
        S_BOOT_LAYOUT layout;
        if (h.boot_parameters() == nullptr || read_boot_layout(h.boot_parameters(), &layout) != VE_SUCCESS)
            return ::testing::AssertionFailure() << "no FAT";
        uint64_t current = 0;
        // With null for both limits, the call gives the current image size in bytes, which the
        // boot sector's count is then held against.
        h.get_resize_specs(&current, nullptr, nullptr);
        facts_.total_sectors = layout.total_sectors;
        facts_.cluster_sectors = layout.sectors_per_cluster;
        // Reserved sectors, FAT copies and the fixed root directory come before the data. Root
        // entries take 32 bytes, 16 to a sector, so 512 entries add 32 sectors; FAT 32 has 0 there
        // and adds nothing. One reserved sector, one FAT of 17 sectors and such a root give 50.
        facts_.first_data = layout.reserved_sectors + uint64_t{layout.fat_count} * layout.fat_sectors +
                            layout.root_entries / 16;
        // An interrupted growth may leave bytes behind the file system; never the reverse.
        if (facts_.total_sectors * 512 > current)
            return ::testing::AssertionFailure() << "boot sector counts " << facts_.total_sectors
                                                 << " sectors, image has " << current / 512;
        // Limits the work on large volumes to the first 1024 clusters, or to the whole file system
        // if it is smaller. With 4-sector clusters that is 4096 data sectors, or 2 MB. Test files
        // must fit in this range, since what lies behind it is not decrypted.
        prefix_ = std::min<uint64_t>(facts_.total_sectors, facts_.first_data + 1024ull * layout.sectors_per_cluster);
        std::vector<uint8_t> data = read_file(volume_, offset_, prefix_ * 512);
        if (data.size() != prefix_ * 512 || !sectors_.decrypt(data.data(), prefix_, 0))
            return ::testing::AssertionFailure() << "read";
        write_file(plain_, data);
        // Extends the plain file with zeros to the length the boot sector states, so the tools
        // find an image of the expected size though its tail was not decrypted.
        std::filesystem::resize_file(plain_, facts_.total_sectors * 512);
        return ::testing::AssertionSuccess();
    }

    // Encrypts the prefix back into the volume.
    void store() {
        // Needs a successful load first, which sets the prefix, offset and key. Sector numbers
        // start at 0 again, as they did for decrypting.
        std::vector<uint8_t> data = read_file(plain_, 0, prefix_ * 512);
        ASSERT_TRUE(sectors_.encrypt(data.data(), prefix_, 0));
        // Opening for both input and output does not truncate, so the header and the sectors
        // behind the prefix keep their bytes.
        std::fstream f(volume_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset_));
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    const FatFacts& facts() const { return facts_; }
    const std::string& path() const { return plain_; }

private:
    std::string volume_, plain_;
    C_VOLUME_SECTORS sectors_;
    uint64_t offset_ = 0, prefix_ = 0;
    FatFacts facts_;
};

// An expand_limit of 0 asks make for a volume with a FAT laid out for its own size.
struct FsCase {
    const char* what;
    int filesystem;
    uint32_t expand_limit;
    uint64_t size_kb;
};

// Shared steps for the resize tests: make creates a volume, add_files copies files into its
// decrypted image and stores that back, and intact decrypts it anew and compares. files_ names
// what should be on the volume, with the reference copies in dir, so a test that moves on to a new
// volume has to clear it.
class VolumeResize : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("fsck.fat") || !have_tool("mcopy") || !have_tool("minfo")) GTEST_SKIP() << "dosfstools and mtools needed";
    }
    // The silent setting outlasts a test object, so it is reset even when a test stops early on a
    // failed assertion.
    void TearDown() override { C_UI::silent(0); }

    std::string make(const FsCase& c, const std::string& name = "v.vmkv") {
        const std::string path = dir.file(name);
        C_NEWVOL_200 nv;
        nv.filesystem(c.filesystem, path.c_str());
        nv.expandable = c.expand_limit ? 1 : 0;
        if (c.expand_limit) nv.expand_limit(c.expand_limit);
        nv.quick = 1;
        EXPECT_EQ(nv.attempt_create_volume(path.c_str(), c.size_kb, k_password), VE_SUCCESS) << c.what;
        return path;
    }

    // Puts files of the given sizes (random bytes) on the volume; keeps copies to compare.
    void add_files(const std::string& volume, const std::vector<size_t>& sizes) {
        PlainImage plain(volume, dir.file("plain.img"));
        ASSERT_TRUE(plain.load());
        // The seed depends on the call, not on time: three files on an empty volume give 3 * 7919
        // + 0 = 23757. Runs repeat, and adding files later brings different bytes.
        std::mt19937 random(static_cast<unsigned>(sizes.size() * 7919 + files_.size()));
        for (size_t size : sizes) {
            std::vector<uint8_t> bytes(size);
            for (auto& b : bytes) b = static_cast<uint8_t>(random());
            // The index in files_ keeps names unique across calls, and the short form fits a plain
            // 8.3 directory entry.
            const std::string name = "F" + std::to_string(files_.size()) + ".BIN";
            write_file(dir.file(name), bytes);
            // The "::" stands for the image given with -i. A failed copy returns from this helper
            // before store, so the volume stays as it was; the calling test goes on.
            const RunResult r =
                run(vmk_test::outside_tool("mcopy") + " -i '" + plain.path() + "' '" + dir.file(name) + "' ::" + name);
            ASSERT_EQ(r.status, 0) << r.output;
            files_.push_back(name);
        }
        // Until here the new files exist just in the plain image; this writes them into the
        // volume.
        plain.store();
    }

    // The volume opens, its file system is clean, its size is as the boot sector says and
    // every file reads back unchanged.
    ::testing::AssertionResult intact(const std::string& volume, bool fat32, uint64_t* size = nullptr) {
        PlainImage plain(volume, dir.file("check.img"));
        if (auto loaded = plain.load(); !loaded) return loaded;
        const std::vector<std::string> findings = fsck_findings(plain.path(), fat32);
        if (!findings.empty()) return ::testing::AssertionFailure() << "fsck: " << findings[0];
        const RunResult info = run(vmk_test::outside_tool("minfo") + " -i '" + plain.path() + "' ::");
        const std::string total = std::to_string(plain.facts().total_sectors);
        // minfo reads the size on its own, which checks the boot sector's count with a second
        // program.
        if (info.output.find("size: " + total + " sectors") == std::string::npos)
            return ::testing::AssertionFailure() << "minfo does not show " << total << " sectors:\n" << info.output;
        for (const std::string& name : files_) {
            const std::string out = dir.file("out_" + name);
            // Clears the copy from an earlier check, so that old bytes cannot pass as this result
            // and mcopy has no existing file to ask about.
            std::filesystem::remove(out);
            const RunResult r =
                run(vmk_test::outside_tool("mcopy") + " -i '" + plain.path() + "' ::" + name + " '" + out + "'");
            if (r.status != 0 || read_file(out) != read_file(dir.file(name)))
                return ::testing::AssertionFailure() << name << " differs " << r.output;
        }
        // Set on success alone, in bytes and without the header.
        if (size) *size = plain.facts().total_sectors * 512;
        return ::testing::AssertionSuccess();
    }

    // Opens for writing unless told otherwise and unlocks with the shared password. The first
    // error is returned; the chunk that matched is not needed.
    static VOLUME_ERROR open_unlocked(C_HEADER& h, const std::string& path, int read_only = 0) {
        if (VOLUME_ERROR e = h.open(path.c_str(), read_only)) return e;
        C_CHUNK_PASS* chunk = nullptr;
        return h.decrypt_by_password(&chunk, k_password);
    }

    TempDir dir;
    std::vector<std::string> files_;
};

const FsCase k_expandable[] = {
    {"FAT12", FS_FAT12, 3, 2048},
    {"FAT16", FS_FAT16, 6, 4241},
    {"FAT32", FS_FAT32, 9, 262664},
};

TEST_F(VolumeResize, GrowsRandomAndQuickThenShrinksKeepingEveryFile) {
    for (const FsCase& c : k_expandable) {
        SCOPED_TRACE(c.what);
        files_.clear();
        const std::string path = make(c, std::string(c.what) + ".vmkv");
        add_files(path, {1, 20000, 150000});
        const bool fat32 = c.filesystem == FS_FAT32;
        ASSERT_TRUE(intact(path, fat32));

        // The second growth starts from the size the first one left, and both modes must keep the
        // files.
        for (const int quick : {0, 1}) {
            C_HEADER h;
            ASSERT_EQ(open_unlocked(h, path), VE_SUCCESS);
            uint64_t current = 0, least = 0, most = 0;
            ASSERT_EQ(h.get_resize_specs(&current, &least, &most), VE_SUCCESS);
            // Sizes move in whole cylinders. With 32 sectors per track and 2 heads, one would be
            // 32 KB.
            const uint64_t cylinder = 512ull * h.sectors_per_track() * h.tracks_per_cylinder();
            // Room for four cylinders ensures that the target of three and a half is cut by
            // rounding and not by the limit. With 32 KB cylinders, 112 KB more are asked for and
            // 96 KB are gained.
            ASSERT_GT(most, current + 4 * cylinder);
            const uint64_t target = current + 3 * cylinder + cylinder / 2;  // rounded down to 3 more
            ASSERT_EQ(h.attempt_resize(target, quick, 1, nullptr, 0), VE_SUCCESS);
            EXPECT_EQ(h.image().fixed().size_kb.get(), (current + 3 * cylinder) / 1024);
            h.file().close();
            uint64_t size = 0;
            ASSERT_TRUE(intact(path, fat32, &size)) << "quick " << quick;
            EXPECT_EQ(size, current + 3 * cylinder);
            // The file is the image plus the 4096-byte header, so nothing is left over behind the
            // resized image.
            EXPECT_EQ(std::filesystem::file_size(path), size + 4096);
        }

        C_HEADER h;
        ASSERT_EQ(open_unlocked(h, path), VE_SUCCESS);
        uint64_t current = 0, least = 0;
        ASSERT_EQ(h.get_resize_specs(&current, &least, nullptr), VE_SUCCESS);
        // Makes sure the next step really shrinks the volume; otherwise it would pass without
        // moving anything.
        ASSERT_LT(least, current);
        ASSERT_EQ(h.attempt_resize(least, 0, 1, nullptr, 0), VE_SUCCESS);
        h.file().close();
        uint64_t size = 0;
        ASSERT_TRUE(intact(path, fat32, &size));
        EXPECT_EQ(size, least);
        EXPECT_EQ(std::filesystem::file_size(path), least + 4096);
    }
}

TEST_F(VolumeResize, LimitsAndRounding) {
    // A FAT 16 laid out for its own size: its FAT indexes little beyond it.
    const std::string path = make({"FAT16 fixed", FS_FAT16, 0, 4096});
    add_files(path, {70000});
    C_HEADER h;
    ASSERT_EQ(open_unlocked(h, path), VE_SUCCESS);
    uint64_t current = 0, least = 0, most = 0;
    ASSERT_EQ(h.get_resize_specs(&current, &least, &most), VE_SUCCESS);
    const uint64_t cylinder = 512ull * h.sectors_per_track() * h.tracks_per_cylinder();
    EXPECT_EQ(least % cylinder, 0u);
    EXPECT_EQ(most % cylinder, 0u);
    EXPECT_LE(least, current);

    struct Case {
        const char* what;
        uint64_t size;
        VOLUME_ERROR result;
        uint64_t after;
    };
    // The rows run in this order on one open header. The first four must leave the size alone, so
    // they can expect the value read before the loop; the last two change it, first down to the
    // smallest and from there up to the largest. One byte short of another cylinder succeeds but
    // rounds down to the current size.
    const Case cases[] = {
        {"beyond what the FAT indexes", 64ull << 20, VE_SIZE_TOO_LARGE, current},
        {"one cylinder beyond the largest", most + cylinder, VE_SIZE_TOO_LARGE, current},
        {"below the smallest", least - 1, VE_SIZE_TOO_SMALL, current},
        {"one byte short of a cylinder more", current + cylinder - 1, VE_SUCCESS, current},
        {"the smallest", least, VE_SUCCESS, least},
        {"the largest", most, VE_SUCCESS, most},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(h.attempt_resize(c.size, 1, 0, nullptr, 0), c.result) << c.what;
        uint64_t now = 0;
        // The same header object must report the new size without being opened again, after
        // refusals as well.
        ASSERT_EQ(h.get_resize_specs(&now, nullptr, nullptr), VE_SUCCESS);
        EXPECT_EQ(now, c.after) << c.what;
    }
    h.file().close();
    EXPECT_TRUE(intact(path, false));

    // Nothing resizes through a read-only open or a locked header.
    {
        C_HEADER ro;
        ASSERT_EQ(open_unlocked(ro, path, 1), VE_SUCCESS);
        // The password was accepted, so it is the read-only open that makes the resize fail here.
        EXPECT_EQ(ro.attempt_resize(least, 1, 0, nullptr, 0), VE_CANNOT_OPEN_FILE);
    }
    C_HEADER locked;
    ASSERT_EQ(locked.open(path.c_str(), 0), VE_SUCCESS);
    // The size alone can be had without the password; asking for the limits on a locked header
    // ends in VE_INTERNAL.
    EXPECT_EQ(locked.get_resize_specs(&current, nullptr, nullptr), VE_SUCCESS);
    EXPECT_EQ(locked.get_resize_specs(&current, &least, &most), VE_INTERNAL);
}

TEST_F(VolumeResize, VolumeWithoutFatCannotBeResized) {
    C_NEWVOL_200 nv;
    const std::string path = dir.file("none.vmkv");
    nv.filesystem(FS_NONE, path.c_str());
    nv.expandable = 0;
    nv.quick = 1;
    ASSERT_EQ(nv.attempt_create_volume(path.c_str(), 2048, k_password), VE_SUCCESS);
    // The whole file is kept, header included, to show that a refused resize writes nothing.
    const std::vector<uint8_t> before = read_file(path);
    C_HEADER h;
    ASSERT_EQ(open_unlocked(h, path), VE_SUCCESS);
    uint64_t current = 0, least = 0, most = 0;
    EXPECT_EQ(h.get_resize_specs(&current, nullptr, nullptr), VE_SUCCESS);
    EXPECT_EQ(current, 2048u * 1024);
    // The same code is returned for a volume without a file system, both when the limits are asked
    // for and when a resize is tried.
    EXPECT_EQ(h.get_resize_specs(&current, &least, &most), VE_NTFS_NOT_RESIZABLE);
    EXPECT_EQ(h.attempt_resize(4096 * 1024, 1, 0, nullptr, 0), VE_NTFS_NOT_RESIZABLE);
    h.file().close();
    EXPECT_EQ(read_file(path), before);
}

// Answers every question with a fixed answer and keeps the texts.
class C_ANSWERING_PROMPTER : public C_PROMPTER {
public:
    explicit C_ANSWERING_PROMPTER(int answer) : answer_(answer) {}
    // Always cancels and is not recorded, so asked holds just the texts of question.
    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
    int question(const std::string& text, const std::string&, PROMPT_ICON) override {
        asked.push_back(text);
        return answer_;
    }
    std::vector<std::string> asked;

private:
    int answer_;
};

// Adds the automatic resize that runs while a mount record is filled. Tests register a prompter
// that is a local object, so TearDown drops the pointer before the next test; the base TearDown
// has to be called by name because this one overrides it.
class AutoResize : public VolumeResize {
protected:
    void TearDown() override {
        set_prompter(nullptr);
        VolumeResize::TearDown();
    }

    // Sets the percents, mounts the record as an open does and answers the size after.
    uint64_t mount_with(const std::string& path, uint8_t expand, uint8_t shrink, int notify) {
        C_HEADER h;
        EXPECT_EQ(open_unlocked(h, path), VE_SUCCESS);
        h.image().fixed().auto_expand_percent = expand;
        h.image().fixed().auto_shrink_percent = shrink;
        h.image().fixed().auto_size_notify = static_cast<uint8_t>(notify);
        // The percents were set directly in the header's fields, so the header has to be told that
        // they changed.
        h.image().mark_fixed_changed();
        S_MOUNT_NT record{};
        // This call does the automatic resize, if one is due; the size read afterwards from the
        // same header shows the outcome.
        EXPECT_EQ(h.fill_mount_nt(&record), VE_SUCCESS);
        uint64_t current = 0;
        h.get_resize_specs(&current, nullptr, nullptr);
        // The first factor is widened to 64 bits before multiplying, so that the product in bytes
        // cannot wrap at 4 GB.
        EXPECT_EQ(uint64_t{record.cylinders.get()} * h.sectors_per_track() * h.tracks_per_cylinder() * 512, current)
            << "the record takes the new size";
        return current;
    }

    // Used clusters in percent of the data clusters.
    double fullness(const std::string& path) {
        C_HEADER h;
        EXPECT_EQ(open_unlocked(h, path, 1), VE_SUCCESS);
        S_BOOT_LAYOUT layout;
        EXPECT_EQ(read_boot_layout(h.boot_parameters(), &layout), VE_SUCCESS);
        C_VOLUME_SECTORS sectors;
        EXPECT_EQ(sectors.set_key(h.encryption_type(), h.key()), VE_SUCCESS);
        // The FAT is read from the volume itself, not from the decrypted copy that mtools worked
        // on, so the result also covers what store wrote.
        S_FAT_USAGE usage;
        EXPECT_EQ(read_fat_usage(h.file(), h.header_size(), sectors, h.partition_type(), layout, &usage), VE_SUCCESS);
        return 100.0 * static_cast<double>(usage.used_clusters) / static_cast<double>(usage.data_clusters);
    }
};

TEST_F(AutoResize, FullVolumeGrowsToSeventyFivePercentAndNotifyAsksFirst) {
    const std::string path = make({"FAT12", FS_FAT12, 3, 2048});
    // Estimates the data area as 97 percent of the image: 2034237 bytes. Two files of 45 percent,
    // 915406 bytes each, fill it to about 90 percent, above the 80 used as the limit below.
    const double data_bytes = 2048.0 * 1024 * 0.97;
    add_files(path, {static_cast<size_t>(data_bytes * 0.45), static_cast<size_t>(data_bytes * 0.45)});
    const double before = fullness(path);
    ASSERT_GT(before, 85.0);
    const uint64_t created = std::filesystem::file_size(path) - 4096;

    // Notify in a silent run, and notify answered No: nothing changes.
    C_UI::silent(1);
    // A silent run cannot ask, and with notify set that counts as no consent.
    EXPECT_EQ(mount_with(path, 80, 0, 1), created);
    C_UI::silent(0);
    C_ANSWERING_PROMPTER no(ANSWER_NO);
    set_prompter(&no);
    EXPECT_EQ(mount_with(path, 80, 0, 1), created);
    ASSERT_EQ(no.asked.size(), 1u);
    // rfind with position 0 tests for a prefix; the target size that ends the question is left
    // open.
    EXPECT_EQ(no.asked[0].rfind("Volume is more than 80% full.  Would you like to expand it from 2 Megabytes to ", 0), 0u)
        << no.asked[0];

    // Without notify the volume grows until it is about 75 percent full.
    const uint64_t grown = mount_with(path, 80, 0, 0);
    EXPECT_GT(grown, created);
    const double after = fullness(path);
    EXPECT_GT(after, 70.0);
    EXPECT_LE(after, 75.5);
    EXPECT_TRUE(intact(path, false));

    // A percent below 50 counts as 50, and is written so.
    mount_with(path, 30, 0, 0);
    C_HEADER h;
    ASSERT_EQ(open_unlocked(h, path, 1), VE_SUCCESS);
    // Read through a fresh header, so the raised percent must have reached the file.
    EXPECT_EQ(h.auto_expand_percent(), 50);
}

TEST_F(AutoResize, NearlyEmptyVolumeShrinksButNotBelowItsCreatedSize) {
    const std::string path = make({"FAT12", FS_FAT12, 3, 2048});
    add_files(path, {60000});
    {
        C_HEADER h;
        ASSERT_EQ(open_unlocked(h, path), VE_SUCCESS);
        ASSERT_EQ(h.attempt_resize(8000 * 1024, 1, 0, nullptr, 0), VE_SUCCESS);
    }
    // Measured rather than assumed, since the 8000 KB asked for are rounded to whole cylinders.
    const uint64_t large = std::filesystem::file_size(path) - 4096;
    // 60000 bytes in about 8 MB are some 0.7 percent, well under the shrink limit of 20.
    ASSERT_LT(fullness(path), 2.0);
    // About 1 percent used: the size at which it would be 5 percent used lies below the
    // created size, so the volume returns to that size.
    EXPECT_EQ(mount_with(path, 0, 20, 0), 2048u * 1024);
    EXPECT_TRUE(intact(path, false));

    // About 10 percent used: the target lies above the current size, nothing happens.
    {
        C_HEADER h;
        ASSERT_EQ(open_unlocked(h, path), VE_SUCCESS);
        ASSERT_EQ(h.attempt_resize(large, 1, 0, nullptr, 0), VE_SUCCESS);
    }
    // Together with the first file this makes about 11 percent. That is still under 20, but 5
    // percent full would need a volume about twice as large, so no shrink results.
    add_files(path, {static_cast<size_t>(large / 10)});
    const double full = fullness(path);
    ASSERT_GT(full, 8.0);
    ASSERT_LT(full, 20.0);
    EXPECT_EQ(mount_with(path, 0, 20, 0), large);
}

// A resize killed at any moment leaves a volume that opens, checks clean and keeps its files.
TEST_F(VolumeResize, KilledMidwayLosesNothing) {
    const std::string path = make({"FAT16", FS_FAT16, 6, 4241});
    add_files(path, {5000, 90000, 300000});
    // The fixed seed repeats the delays, though where in a resize the kill lands still varies with
    // the machine.
    std::mt19937 random(20261215);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child opens the volume itself, after the fork, and leaves through _exit alone, so it
        // never runs the destructors it inherited, such as the one of the temporary directory.
        // Codes 3, 4 and 5 tell which call failed.
        if (child == 0) {
            C_HEADER h;
            if (open_unlocked(h, path) != VE_SUCCESS) _exit(3);
            uint64_t current = 0, least = 0, most = 0;
            if (h.get_resize_specs(&current, &least, &most) != VE_SUCCESS) _exit(4);
            // Runs until killed, switching between growing and shrinking. Steps 0 and 4 grow
            // quickly, step 2 grows with random fill, and odd steps shrink to the smallest size
            // without quick. The growth target is capped at 24 MB to keep a step short.
            for (int step = 0;; ++step) {
                const uint64_t target = step % 2 ? least : std::min<uint64_t>(most, 24ull << 20);
                if (h.attempt_resize(target, step % 4 == 0, 0, nullptr, 0) != VE_SUCCESS) _exit(5);
            }
        }
        // Waits between 1 and about 61 milliseconds, so the kill can fall at different points of
        // the work.
        usleep(static_cast<useconds_t>(1000 + random() % 60000));
        kill(child, SIGKILL);
        int status = 0;
        // The child must be gone before the volume is checked, or it might still be writing.
        waitpid(child, &status, 0);
        // A child that ended by itself had a failed call, and the round would prove nothing about
        // being killed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
        // The volume is not created again: the next round goes on from whatever state this kill
        // left.
        ASSERT_TRUE(intact(path, false));
    }
}

}  // namespace
