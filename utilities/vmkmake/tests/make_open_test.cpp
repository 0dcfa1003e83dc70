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

// The golden-volume script, which shares no code with the engine, parses what vmkmake made
// and the daemon wrote: fields, chunk list, password unlock, check chunk and the image.
TEST_F(MakeThenOpen, IndependentReaderOpensWhatWasMadeAndWritten) {
    const std::vector<std::pair<int, const char*>> cases = {{17, "14"}, {18, "14"}, {10, "12"}, {13, "13"},
                                                            {2, "9"},   {6, "9"}};
    for (const auto& [type, kind] : cases) {
        const std::string tag = encryption_tag(type);
        SCOPED_TRACE(tag);
        const std::string file = world_.folder("golden-" + tag + ".vmkv");
        ASSERT_EQ(make({"/create=" + file, "/password=Read me 2", "/size=2MB", "/filesystem=FAT12",
                        "/description=read elsewhere", "/encryption=" + tag}),
                  0)
            << output_;
        ASSERT_EQ(world_.run({"/map=" + file, "/drive=M", "/password=Read me 2", "/silent", "/sound=no"}, &output_), 0)
            << output_;
        vmk_open_test::write_text(world_.drive('M') + "/note.txt", "written through the drive by " + tag);
        ASSERT_EQ(world_.run({"/unmap=M", "/silent", "/sound=no"}, &output_), 0) << output_;

        const std::string image = file + ".img";
        const format_test::RunResult read = format_test::run("/usr/bin/python3 '" GOLDEN_VOLUME_SCRIPT "' read '" +
                                                             file + "' --password 'Read me 2' --image '" + image + "'");
        ASSERT_EQ(read.status, 0) << read.output;
        for (const std::string& field : std::vector<std::string>{
                 "\"header_version\": 768", "\"header_size\": 4096", "\"encryption_type\": " + std::to_string(type),
              "\"description\": \"read elsewhere\"", "\"creator_title\": \"Vellumark\"",
              "\"kind\": " + std::string(kind), "\"min_length\": 1", "\"max_length\": 255"})
            EXPECT_NE(read.output.find(field), std::string::npos) << field << " in " << read.output;
        EXPECT_EQ(read.output.find("\"check_stamp\": null"), std::string::npos) << "a check chunk under the key";
        EXPECT_EQ(format_test::fsck_findings(image, false), std::vector<std::string>{});
        const format_test::RunResult note = format_test::run("MTOOLS_SKIP_CHECK=1 mtype -i '" + image + "' ::note.txt");
        EXPECT_EQ(note.output, "written through the drive by " + tag);
        const format_test::RunResult wrong =
            format_test::run("/usr/bin/python3 '" GOLDEN_VOLUME_SCRIPT "' read '" + file + "' --password 'Read me 3'");
        EXPECT_EQ(wrong.status, 1) << wrong.output;
        std::filesystem::remove(image);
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
