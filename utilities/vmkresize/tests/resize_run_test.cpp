// vmkresize run as a program without a window on real volume files: the sizes a line
// asks for, every unattended outcome with its exit code, the file untouched on failure.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/common/settings.h"
#include "engine/header/header.h"
#include "engine/volume/format_geometry.h"
#include "engine/volume/new_volume.h"
#include "platform/tests/test_util.h"
#include "utilities/vmkresize/resize_job.h"

using vmk_test::TempDir;
namespace fs = std::filesystem;

namespace {

// The fixture creates its volume with this text. The wrong-password case changes only its capital
// letter, so it also shows that case counts.
constexpr char k_password[] = "Resize pass 7";

// Reads in binary mode, so two results compare byte for byte. A file that cannot be opened reads
// as an empty string.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Quotes one argument for sh, since the volume's name and the password both hold spaces. A quote
// inside the text closes the word, adds an escaped quote and opens the word again: it's becomes
// 'it'\''s'.
std::string shell_word(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(ResizeSize, WhatALineAsksFor) {
    struct Case {
        const char* text;
        bool readable;
        uint64_t kb;
    };
    // A bare number counts kilobytes, and a unit scales it: 1.5GB is 1.5 * 1048576 = 1572864.
    // 5000GB is 5242880000 KB, more than 32 bits hold, hence the ull before the shift.
    const Case cases[] = {
        {"MAX", true, RESIZE_SIZE_MAX},       {"max", true, RESIZE_SIZE_MAX},
        {"2GB", true, 2097152},               {"512MB", true, 524288},
        {"4096", true, 4096},                 {"5000GB", true, 5000ull << 20},
        {"1.5GB", true, 1572864},             {" max ", true, RESIZE_SIZE_MAX},
        {"abc", false, 0},                    {"", false, 0},
        {"MAXIMUM", false, 0},                {"12 parsecs", false, 0},
        {"99999999999999999999999", true, 0}, // checked below: beyond 32 bits, never wrapped
    };
    for (const Case& c : cases) {
        uint64_t kb = 0;
        EXPECT_EQ(parse_resize_size(c.text, &kb), c.readable) << c.text;
        // A zero in the table means there is no exact value to compare: the text is unreadable, or
        // it is the huge number checked after the loop.
        if (c.kb) {
            EXPECT_EQ(kb, c.kb) << c.text;
        }
    }
    // About 10^23 does not fit 64 bits either. The parser still has to accept it and give
    // something above 0xFFFFFFFF, so that it counts as a size too large and not as a missing one.
    uint64_t huge = 0;
    ASSERT_TRUE(parse_resize_size("99999999999999999999999", &huge));
    EXPECT_GT(huge, 0xFFFFFFFFull);
}

// Each test gets its own folder with a new 2048 KB volume. run() starts the program as a child
// process; the other helpers then look at the volume and the settings from the test's own process.
class ResizeRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"config", "machine", "home"}) fs::create_directories(dir / folder);
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT12, volume.c_str());
        // The room to grow is laid down when the volume is made, so these fields are set before
        // attempt_create_volume. The 64MB case and the Max run both depend on that limit.
        nv.expandable = 1;
        nv.expand_limit(3);
        nv.quick = 1;
        ASSERT_EQ(nv.attempt_create_volume(volume.c_str(), 2048, k_password), VE_SUCCESS);
    }

    // The child starts with an empty environment apart from the variables named here, so settings
    // of the account running the test cannot reach it. Standard input is /dev/null, so a prompt
    // would read end of file, and timeout ends a child that hangs.
    int run(const std::vector<std::string>& args, std::string* err = nullptr) {
        std::string command = "env -i PATH=/usr/bin:/bin HOME=" + dir / "home" + " VELLUMARK_CONFIG_HOME=" +
                              dir / "config" + " VELLUMARK_MACHINE_CONFIG=" + dir / "machine" + " timeout 60 " +
                              VMKRESIZE_PATH;
        for (const std::string& a : args) command += " " + shell_word(a);
        command += " </dev/null 2>" + dir / "stderr";
        const int status = std::system(command.c_str());
        if (err) *err = file_bytes(dir / "stderr");
        // std::system returns a wait status, from which the exit code must be taken. -1 stands for
        // a shell that did not exit normally and equals no code the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // get_resize_specs answers in bytes and the header field counts kilobytes, hence the division.
    // Both must agree after each resize.
    uint64_t size_kb() {
        C_HEADER h;
        EXPECT_EQ(h.open(volume.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        uint64_t current = 0;
        EXPECT_EQ(h.get_resize_specs(&current, nullptr, nullptr), VE_SUCCESS);
        EXPECT_EQ(h.image().fixed().size_kb.get(), current / 1024) << "the header keeps the new size";
        return current / 1024;
    }

    uint64_t maximum_kb() {
        C_HEADER h;
        EXPECT_EQ(h.open(volume.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        uint64_t current = 0, least = 0, most = 0;
        EXPECT_EQ(h.get_resize_specs(&current, &least, &most), VE_SUCCESS);
        return most / 1024;
    }

    // read_defaults runs in this process, so the variable points to the child's config folder for
    // the call and is put back afterwards. The old value is copied first, because setenv can
    // invalidate the pointer getenv gave.
    std::string last_volume() {
        const char* before = std::getenv("VELLUMARK_CONFIG_HOME");
        const std::string kept = before ? before : "";
        setenv("VELLUMARK_CONFIG_HOME", (dir / "config").c_str(), 1);
        std::string file, drive;
        read_defaults(&file, &drive);
        if (before) setenv("VELLUMARK_CONFIG_HOME", kept.c_str(), 1);
        else unsetenv("VELLUMARK_CONFIG_HOME");
        return file;
    }

    TempDir dir;
    // Must stay below dir, since members are initialised in the order they are declared and this
    // one uses it.
    std::string volume = dir / "my vol.vmkv";
};

TEST_F(ResizeRun, SilentFailuresLeaveTheFileAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    const std::string pw = "/password=" + std::string(k_password);
    const Case cases[] = {
        {"beyond 32-bit kilobytes", {"/expandvolume=" + volume, pw, "/size=5000GB", "/silent"}, VE_SIZE_UNSUPPORTED},
        // The host has the room: the limit is the volume's own, laid out when it was made.
        {"beyond what the FAT indexes", {"/expandvolume=" + volume, pw, "/size=64MB", "/silent"},
         VE_SIZE_EXCEEDS_LIMIT},
        {"below the smallest", {"/expandvolume=" + volume, pw, "/size=8", "/silent"}, VE_SIZE_TOO_SMALL},
        {"a size without a number", {"/expandvolume=" + volume, pw, "/size=big", "/silent"}, VE_SIZE_MISSING},
        {"no size", {"/expandvolume=" + volume, pw, "/silent"}, VE_SIZE_MISSING},
        {"wrong password", {"/expandvolume=" + volume, "/password=resize pass 7", "/size=4MB", "/silent"},
         VE_WRONG_PASSWORD},
        {"no password", {"/expandvolume=" + volume, "/size=4MB", "/silent"}, VE_PASSWORD_MISSING},
        {"no such file", {"/expandvolume=" + (dir / "none.vmkv"), pw, "/size=4MB", "/silent"}, VE_CANNOT_OPEN_FILE},
    };
    // Read once, ahead of the loop: each case is compared with the file as it was created, so
    // damage done by one case cannot become the next one's reference.
    const std::string before = file_bytes(volume);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(run(c.args, &err), c.code);
        // The code has to appear in parentheses on standard error as well, so even a silent run
        // tells why it failed.
        EXPECT_NE(err.find("(" + std::to_string(c.code) + ")"), std::string::npos) << err;
        EXPECT_EQ(file_bytes(volume), before);
    }
    // A failed run is not remembered as the last volume used; the successful run in the next test
    // is.
    EXPECT_EQ(last_volume(), "");
}

// The three runs share one volume and build on each other: 2048 KB grows to 4096, goes back to
// 2048, then takes the maximum. They also cover the short option names, a size without a unit and
// MAX in mixed case.
TEST_F(ResizeRun, SilentGrowShrinkAndMax) {
    std::string err;
    ASSERT_EQ(run({"/e=" + volume, "/p=" + std::string(k_password), "/size=4MB", "/silent", "/sound=no"}, &err), 0)
        << err;
    EXPECT_EQ(size_kb(), 4096u);
    EXPECT_EQ(last_volume(), volume);
    ASSERT_EQ(run({"/e=" + volume, "/p=" + std::string(k_password), "/size=2048", "/q", "/silent", "/shell"}, &err), 0)
        << err;
    EXPECT_EQ(size_kb(), 2048u);
    // Asked before the last run, so the program has to reach a limit the test already knows.
    const uint64_t most = maximum_kb();
    ASSERT_EQ(run({"/e=" + volume, "/p=" + std::string(k_password), "/size=Max", "/q", "/silent"}, &err), 0) << err;
    EXPECT_EQ(size_kb(), most);
}

TEST_F(ResizeRun, AnswersHelp) {
    EXPECT_EQ(run({"--help"}), 0);
}

}  // namespace
