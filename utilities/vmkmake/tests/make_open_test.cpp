// Volumes made by vmkmake, opened on a drive by vmkopen through the driver daemon: each
// takes a file, closes, and shows the file again when opened once more.
#include <gtest/gtest.h>

#include "engine/keys/encryption_types.h"
#include "utilities/vmkmake/make_options.h"
#include "utilities/vmkmake/tests/volume_check.h"
#include "utilities/vmkopen/tests/open_fixture.h"

namespace {

using vmk_open_test::C_OPEN_WORLD;

class MakeThenOpen : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world_.start_daemon()); }

    int make(const std::vector<std::string>& args) {
        std::vector<std::string> all{"/silent", "/sound=no"};
        all.insert(all.end(), args.begin(), args.end());
        return world_.run(all, &output_, false, VMKMAKE_PATH);
    }

    // Opens the volume on M, writes a file, closes it, opens it again and reads it back.
    void round_trip(const std::string& file, const std::string& password, const std::string& text) {
        const std::vector<std::string> open{"/map=" + file, "/drive=M", "/password=" + password, "/silent",
                                            "/sound=no"};
        ASSERT_EQ(world_.run(open, &output_), 0) << output_;
        const std::string path = world_.drive('M') + "/note.txt";
        vmk_open_test::write_text(path, text);
        ASSERT_EQ(world_.run({"/unmap=M", "/silent", "/sound=no"}, &output_), 0) << output_;
        EXPECT_FALSE(std::filesystem::exists(path));
        ASSERT_EQ(world_.run(open, &output_), 0) << output_;
        EXPECT_EQ(vmk_open_test::read_text(path), text);
        ASSERT_EQ(world_.run({"/unmap=M", "/silent", "/sound=no"}, &output_), 0) << output_;
    }

    C_OPEN_WORLD world_;
    std::string output_;
};

TEST_F(MakeThenOpen, EveryOfferedEncryptionType) {
    for (const int type : offered_encryption_types()) {
        const std::string tag = encryption_tag(type);
        SCOPED_TRACE(tag);
        const std::string file = world_.folder("type-" + tag + ".vmkv");
        ASSERT_EQ(make({"/create=" + file, "/password=Open me 1", "/size=3MB", "/filesystem=FAT16",
                        "/encryption=" + tag}),
                  0)
            << output_;
        round_trip(file, "Open me 1", "made with " + tag);
    }
}

TEST_F(MakeThenOpen, EveryFatFileSystem) {
    const std::pair<const char*, const char*> cases[] = {
        {"FAT12", "/size=1MB"}, {"FAT16", "/size=20MB"}, {"FAT32", "/size=262408"}, {"AUTO", "/size=3MB"}};
    for (const auto& [filesystem, size] : cases) {
        SCOPED_TRACE(filesystem);
        const std::string file = world_.folder(std::string("fs-") + filesystem + ".vmkv");
        ASSERT_EQ(make({"/create=" + file, "/password=abc", "/quickcreate", size,
                        std::string("/filesystem=") + filesystem}),
                  0)
            << output_;
        round_trip(file, "abc", std::string("on ") + filesystem);
    }
}

TEST_F(MakeThenOpen, NtfsFormattedThroughTheDriver) {
    const std::string file = world_.folder("ntfs.vmkv");
    ASSERT_EQ(make({"/create=" + file, "/password=abc", "/quickcreate", "/size=16MB", "/filesystem=NTFS",
                    std::string("/encryption=") + encryption_tag(17)}),
              0)
        << output_;
    EXPECT_EQ(world_.mounted_drives(), 0);  // the formatter's mount is gone again
    std::string kind;
    vmkmake_test::check_volume(file, "abc", 17, &kind);
    EXPECT_EQ(kind, "NTFS");
    round_trip(file, "abc", "on NTFS");
}

}  // namespace
