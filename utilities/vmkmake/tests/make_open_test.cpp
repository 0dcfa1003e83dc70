// Volumes made by vmkmake, opened on a drive by vmkopen through the driver daemon: each
// takes a file, closes, and shows the file again when opened once more.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/keys/encryption_types.h"
#include "platform/tests/outside_tool.h"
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

// A volume without a file system opens at its decrypted disk, with no drive folder; a file
// system made there with the system's own tool is served at the drive folder from the
// next open on.
TEST_F(MakeThenOpen, UnformattedVolumeOpensAtItsDecryptedDisk) {
    if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    const std::string file = world_.folder("bare.vmkv");
    ASSERT_EQ(make({"/create=" + file, "/password=abc", "/quickcreate", "/size=4MB", "/filesystem=NONE"}), 0)
        << output_;
    const std::vector<std::string> open{"/map=" + file, "/drive=M", "/password=abc", "/silent", "/sound=no"};
    ASSERT_EQ(world_.run(open, &output_), 0) << output_;
    const std::string tag = "Decrypted disk: ";
    const size_t at = output_.find(tag);
    ASSERT_NE(at, std::string::npos) << output_;
    const std::string disk = output_.substr(at + tag.size(), output_.find('\n', at) - at - tag.size());
    EXPECT_TRUE(std::filesystem::exists(disk)) << disk;
    EXPECT_FALSE(std::filesystem::exists(world_.drive('M'))) << "no folder serves a disk without a file system";

    const format_test::RunResult made =
        format_test::run(vmk_test::outside_tool("mkfs.fat") + " -n BARE '" + disk + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(world_.run({"/unmap=M", "/silent", "/sound=no"}, &output_), 0) << output_;
    EXPECT_FALSE(std::filesystem::exists(disk));

    ASSERT_EQ(world_.run(open, &output_), 0) << output_;
    EXPECT_EQ(output_.find(tag), std::string::npos) << output_;
    ASSERT_TRUE(vmk_open_test::is_mount_point(world_.drive('M')));
    vmk_open_test::write_text(world_.drive('M') + "/made.txt", "on the file system mkfs made");
    ASSERT_EQ(world_.run({"/unmap=M", "/silent", "/sound=no"}, &output_), 0) << output_;
    ASSERT_EQ(world_.run(open, &output_), 0) << output_;
    EXPECT_EQ(vmk_open_test::read_text(world_.drive('M') + "/made.txt"), "on the file system mkfs made");
    ASSERT_EQ(world_.run({"/unmap=M", "/silent", "/sound=no"}, &output_), 0) << output_;
}

// A volume without a file system on which the person made one the daemon does not serve
// (ext4) opens again at its decrypted disk, every time, and the file system is intact.
TEST_F(MakeThenOpen, OtherFileSystemOpensAtItsDecryptedDiskAgain) {
    if (!vmk_test::have_outside_tool("mkfs.ext4") || !vmk_test::have_outside_tool("e2fsck"))
        GTEST_SKIP() << "e2fsprogs needed";
    const std::string file = world_.folder("ext4.vmkv");
    ASSERT_EQ(make({"/create=" + file, "/password=abc", "/quickcreate", "/size=4MB", "/filesystem=NONE"}), 0)
        << output_;
    const std::vector<std::string> open{"/map=" + file, "/drive=M", "/password=abc", "/silent", "/sound=no"};
    const std::string tag = "Decrypted disk: ";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(world_.run(open, &output_), 0) << output_;
        const size_t at = output_.find(tag);
        ASSERT_NE(at, std::string::npos) << output_;
        const std::string disk = output_.substr(at + tag.size(), output_.find('\n', at) - at - tag.size());
        EXPECT_FALSE(std::filesystem::exists(world_.drive('M')));
        const format_test::RunResult checked =
            format_test::run(round == 0 ? vmk_test::outside_tool("mkfs.ext4") + " -q -F '" + disk + "'"
                                        : vmk_test::outside_tool("e2fsck") + " -n -f '" + disk + "'");
        EXPECT_EQ(checked.status, 0) << checked.output;
        ASSERT_EQ(world_.run({"/unmap=M", "/silent", "/sound=no"}, &output_), 0) << output_;
    }
}

// Linux names a file by any bytes up to PATH_MAX: a volume made at a long path, or under a
// name that is not UTF-8, opens and closes like any other.
TEST_F(MakeThenOpen, LongAndNonUtf8Paths) {
    std::string deep = world_.folder(std::string(120, 'd')) + "/" + std::string(120, 'e');
    std::filesystem::create_directories(deep);
    ASSERT_LT(deep.size(), 290u);
    const std::string long_file = deep + "/" + std::string(300 - deep.size() - 6, 'f') + ".vmkv";
    ASSERT_EQ(long_file.size(), 300u);
    const std::string latin1_file = world_.folder("caf\xE9.vmkv");
    for (const std::string& file : {long_file, latin1_file}) {
        SCOPED_TRACE(file.size());
        ASSERT_EQ(make({"/create=" + file, "/password=abc", "/quickcreate", "/size=2MB", "/filesystem=FAT12"}), 0)
            << output_;
        round_trip(file, "abc", "at a path of " + std::to_string(file.size()) + " bytes");
    }
}

namespace {

// A real process that holds something on a drive until the test ends it.
class HOLDER {
public:
    explicit HOLDER(const std::string& script) {
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    }
    ~HOLDER() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Its hold is in place once /proc shows the link pointing into the folder.
    bool holds(const std::string& link, const std::string& folder) const {
        return vmk_open_test::wait_until([&] {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/" + link, ec);
            return !ec && target.string().rfind(folder, 0) == 0;
        });
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

// Only a file open for writing keeps a drive from a close that is not forced: a reader,
// or a shell working in one of its folders, loses the drive; a writer keeps it.
TEST_F(MakeThenOpen, OnlyWritersKeepTheDrive) {
    const std::string file = world_.folder("held.vmkv");
    ASSERT_EQ(make({"/create=" + file, "/password=abc", "/quickcreate", "/size=2MB", "/filesystem=FAT12"}), 0)
        << output_;
    const std::vector<std::string> open{"/map=" + file, "/drive=M", "/password=abc", "/silent", "/sound=no"};
    const std::vector<std::string> close{"/unmap=M", "/silent", "/sound=no"};
    const std::string drive = world_.drive('M');
    ASSERT_EQ(world_.run(open, &output_), 0) << output_;
    vmk_open_test::write_text(drive + "/x.txt", "kept");
    std::filesystem::create_directories(drive + "/work");

    {
        HOLDER reader("exec 4<'" + drive + "/x.txt'; exec sleep 600");
        ASSERT_TRUE(reader.holds("fd/4", drive));
        EXPECT_EQ(world_.run(close, &output_), 0) << "a reader: " << output_;
        EXPECT_FALSE(vmk_open_test::is_mount_point(drive));
    }
    ASSERT_EQ(world_.run(open, &output_), 0) << output_;
    {
        HOLDER shell("cd '" + drive + "/work' && exec sleep 600");
        ASSERT_TRUE(shell.holds("cwd", drive));
        EXPECT_EQ(world_.run(close, &output_), 0) << "a working folder: " << output_;
        EXPECT_FALSE(vmk_open_test::is_mount_point(drive));
    }
    ASSERT_EQ(world_.run(open, &output_), 0) << output_;
    {
        HOLDER writer("exec 4>>'" + drive + "/x.txt'; exec sleep 600");
        ASSERT_TRUE(writer.holds("fd/4", drive));
        EXPECT_EQ(world_.run(close, &output_), VE_CANCELLED) << "a writer: " << output_;
        EXPECT_TRUE(vmk_open_test::is_mount_point(drive));
    }
    ASSERT_EQ(world_.run(close, &output_), 0) << output_;
    ASSERT_EQ(world_.run(open, &output_), 0) << output_;
    EXPECT_EQ(vmk_open_test::read_text(drive + "/x.txt"), "kept");
    ASSERT_EQ(world_.run(close, &output_), 0) << output_;
}

}  // namespace
