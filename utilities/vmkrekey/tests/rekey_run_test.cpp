// vmkrekey run as a program without a window on real volume files: every unattended
// outcome with its exit code, the file untouched on failure, the new password in force on
// success, and what the line asks of the run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/settings.h"
#include "engine/header/header.h"
#include "engine/volume/tests/volume_fixture.h"
#include "utilities/vmkrekey/rekey_job.h"

using vmk_test::TempDir;
using vmk_test::VolumeRecipe;
namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

constexpr char k_old[] = "Old pass 1";
constexpr char k_new[] = "Fresh pass 22";

// One word for the shell, whatever it holds.
std::string shell_word(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

VOLUME_ERROR opens_with(const std::string& volume, const char* password) {
    C_HEADER h;
    if (const VOLUME_ERROR e = h.open(volume.c_str(), 1)) return e;
    return h.decrypt_by_password(nullptr, password);
}

class RekeyRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The program beside a CONFIG.INI of the test's own: a copy, with the libraries it
        // loads from its own folder linked in.
        const fs::path built = fs::path(VMKREKEY_PATH).parent_path();
        fs::create_directories(dir / "bin");
        fs::copy_file(VMKREKEY_PATH, dir / "bin/vmkrekey");
        for (const auto& entry : fs::directory_iterator(built))
            if (entry.path().filename().string().rfind("lib", 0) == 0)
                fs::create_symlink(entry.path(), dir / ("bin/" + entry.path().filename().string()));
        write_file(dir / "bin/CONFIG.INI", "[Global]\nPasswordMinDigits=1\n");
        for (const char* folder : {"config", "machine", "home"}) fs::create_directories(dir / folder);
        VolumeRecipe recipe;
        recipe.password = k_old;
        recipe.iterations = 1000;
        vmk_test::make_volume(volume, recipe);
    }

    // Exit code of the program with the arguments, with no display; its error output in *err.
    int run(const std::vector<std::string>& args, std::string* err = nullptr, const char* platform = nullptr) {
        // A traced sanitizer build cannot run its leak check (it stops the world with
        // ptrace, which strace holds): leaks are looked for in the other runs.
        std::string command = "env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 HOME=" + dir / "home" +
                              " VELLUMARK_CONFIG_HOME=" +
                              dir / "config" + " VELLUMARK_MACHINE_CONFIG=" + dir / "machine";
        if (platform) command += std::string(" QT_QPA_PLATFORM=") + platform;
        command += " timeout 60 " + dir / "bin/vmkrekey";
        for (const std::string& a : args) command += " " + shell_word(a);
        command += " </dev/null 2>" + dir / "stderr";
        const int status = std::system(command.c_str());
        if (err) *err = read_file(dir / "stderr");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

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
    std::string volume = dir / "my vol.vmkv";
};

TEST_F(RekeyRun, SilentOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"profile refuses the new password", {"/change=" + volume, "/password=" + std::string(k_old),
                                              "/newpassword=no digits", "/silent"}, 4, "password profile"},
        {"old password in the wrong case", {"/change=" + volume, "/password=old pass 1", "/newpassword=" + std::string(k_new),
                                            "/silent"}, VE_WRONG_PASSWORD, "(142)"},
        {"same password again", {"/change=" + volume, "/password=" + std::string(k_old),
                                 "/newpassword=" + std::string(k_old), "/silent"}, VE_PASSWORD_NOT_DIFFERENT, "(145)"},
        {"no old password", {"/change=" + volume, "/newpassword=" + std::string(k_new), "/silent"},
         VE_PASSWORD_MISSING, "(140)"},
        {"no such file", {"/change=" + (dir / "nothing.vmkv"), "/password=" + std::string(k_old),
                          "/newpassword=" + std::string(k_new), "/silent"}, VE_FILE_NOT_FOUND, "(113)"},
    };
    const std::string before = read_file(volume);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(run(c.args, &err), c.code);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(read_file(volume), before);
    }
    EXPECT_EQ(last_volume(), "") << "no failure is remembered";
}

TEST_F(RekeyRun, SilentChangeTakesTheNewPasswordAndRemembersTheVolume) {
    std::string err;
    ASSERT_EQ(run({"/change=" + volume, "/password=" + std::string(k_old), "/newpassword=" + std::string(k_new),
                   "/silent", "/sound=no"}, &err), 0) << err;
    EXPECT_EQ(opens_with(volume, k_new), VE_SUCCESS);
    EXPECT_EQ(opens_with(volume, k_old), VE_WRONG_PASSWORD);
    EXPECT_EQ(last_volume(), volume);
}

TEST_F(RekeyRun, GoWithBothPasswordsChangesWithoutAWindow) {
    // A display is there, yet no sheet waits for anyone: the run ends by itself.
    ASSERT_EQ(run({"/c=" + volume, "/p=" + std::string(k_old), "/n=" + std::string(k_new), "/go", "/shell"}, nullptr,
                  "offscreen"),
              0);
    EXPECT_EQ(opens_with(volume, k_new), VE_SUCCESS);
    EXPECT_EQ(last_volume(), "") << "a shell run is not remembered";
}

// The disk fails while the new header is written (strace injects the errors into the real
// program): the answer must say which password opens the volume afterwards.
class RekeyDiskErrors : public RekeyRun {
protected:
    void SetUp() override {
        if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
        RekeyRun::SetUp();
    }
    // The silent change under strace with the faults; the trace of the file writes and
    // syncs in *trace.
    int run_faulty(const std::vector<std::string>& faults, std::string* err, std::string* trace = nullptr) {
        // A traced sanitizer build cannot run its leak check (it stops the world with
        // ptrace, which strace holds): leaks are looked for in the other runs.
        std::string command = "env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 HOME=" + dir / "home" +
                              " VELLUMARK_CONFIG_HOME=" +
                              dir / "config" + " VELLUMARK_MACHINE_CONFIG=" + dir / "machine" +
                              " timeout 120 strace -f -qq -o " + dir / "trace" + " -e trace=pwrite64,fdatasync";
        for (const std::string& f : faults) command += " -e inject=" + f;
        command += " " + dir / "bin/vmkrekey";
        const std::vector<std::string> args = {"/change=" + volume, "/password=" + std::string(k_old),
                                               "/newpassword=" + std::string(k_new), "/silent", "/sound=no"};
        for (const std::string& a : args)
            command += " " + shell_word(a);
        command += " 2>" + dir / "stderr";
        const int status = std::system(command.c_str());
        if (err) *err = read_file(dir / "stderr");
        if (trace) *trace = read_file(dir / "trace");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(RekeyDiskErrors, FailedSyncOfTheNewHeaderPutsTheOldOneBack) {
    // The first sync is the unlock's, the second the new header's.
    std::string err;
    EXPECT_EQ(run_faulty({"fdatasync:error=EIO:when=2"}, &err), VE_DISK_ERROR) << err;
    EXPECT_NE(err.find("(20)"), std::string::npos) << err;
    EXPECT_EQ(opens_with(volume, k_old), VE_SUCCESS) << "\"failed\" leaves the old password in force";
    EXPECT_EQ(opens_with(volume, k_new), VE_WRONG_PASSWORD);
    EXPECT_EQ(last_volume(), "");

    // Every sync from then on fails too: the old header written back is what the disk
    // answers with, so the failure still holds.
    EXPECT_EQ(run_faulty({"fdatasync:error=EIO:when=2+"}, &err), VE_DISK_ERROR) << err;
    EXPECT_EQ(opens_with(volume, k_old), VE_SUCCESS);
    EXPECT_EQ(opens_with(volume, k_new), VE_WRONG_PASSWORD);
}

TEST_F(RekeyDiskErrors, NewPasswordInForceAfterAnErrorIsASuccessThatSaysSo) {
    // Find the write that puts the old header back: the first after the failed sync.
    std::string err, trace;
    ASSERT_EQ(run_faulty({"fdatasync:error=EIO:when=2"}, &err, &trace), VE_DISK_ERROR) << err;
    std::istringstream lines(trace);
    std::string line;
    int writes = 0, put_back = 0;
    bool failed = false;
    while (std::getline(lines, line)) {
        if (line.find("pwrite64(") != std::string::npos) {
            ++writes;
            if (failed && put_back == 0) put_back = writes;
        }
        if (line.find("fdatasync(") != std::string::npos && line.find("EIO") != std::string::npos) failed = true;
    }
    ASSERT_GT(put_back, 0) << trace;

    // That write fails as well: the new header is what the disk holds.
    ASSERT_EQ(run_faulty({"fdatasync:error=EIO:when=2", "pwrite64:error=EIO:when=" + std::to_string(put_back)},
                         &err),
              0)
        << err;
    EXPECT_NE(err.find("new password is in force"), std::string::npos) << err;
    EXPECT_EQ(opens_with(volume, k_new), VE_SUCCESS);
    EXPECT_EQ(opens_with(volume, k_old), VE_WRONG_PASSWORD);
}

TEST_F(RekeyRun, HelpAndBadLines) {
    write_file(dir / "stdout", "");
    EXPECT_EQ(std::system((dir / "bin/vmkrekey" + " --help >" + dir / "stdout").c_str()), 0);
    EXPECT_NE(read_file(dir / "stdout").find("/NEWPASSWORD"), std::string::npos);
    std::string err;
    EXPECT_EQ(run({"/change=a'\"b", "/silent"}, &err), VE_BAD_PARAMETER);
    EXPECT_FALSE(err.empty());
}

TEST(RekeyJob, LineDecidesBetweenSheetAndUnattendedRun) {
    TempDir dir;
    setenv("VELLUMARK_CONFIG_HOME", dir.path().c_str(), 1);
    struct Case {
        const char* line;
        bool unattended;
        const char* old_password;
        const char* new_password;
        int sound;
    };
    const Case cases[] = {
        {"/change=\"/v/a b.vmkv\" /go", false, "", "", 1},
        {"/change=\"/v/a b.vmkv\" /go /password=\"Aa\" /newpassword=\"Bb\"", true, "Aa", "Bb", 1},
        {"/go /password=\"Aa\" /newpassword=\"Bb\"", false, "Aa", "Bb", 1},
        {"/silent /sound=no", true, "", "", 0},
        {"/window=77 /change=\"/v/x.vmkv\" /password=\"Aa\"", false, "Aa", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        S_REKEY_JOB job;
        parse_rekey_job(c.line, &job);
        EXPECT_EQ(job.unattended(), c.unattended);
        EXPECT_EQ(job.old_password, c.old_password);
        EXPECT_EQ(job.new_password, c.new_password);
        EXPECT_EQ(job.sound, c.sound);
    }
    S_REKEY_JOB job;
    parse_rekey_job("/change=\"/v/../w/x.vmkv\"", &job);
    EXPECT_EQ(job.volume_file, "/w/x.vmkv") << "made fully pathed";
}

}  // namespace
