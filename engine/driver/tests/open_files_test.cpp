// The open-files check against a real mounted drive (our FAT server on a drive folder)
// and real holders: processes with and without a controlling terminal or a display.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/driver/open_files.h"
#include "engine/volume/tests/format_fixture.h"
#include "platform/files/file_names.h"
#include "platform/processes/open_files.h"
#include "platform/tests/fat_drive_server.h"

using namespace format_test;

namespace {

// A child process that holds something on the drive until the test ends it.
class Holder {
public:
    enum Kind { file_on_terminal, cwd_on_terminal, file_in_background, file_in_display_session, program_from_drive };

    Holder(Kind kind, const std::string& drive) {
        pid_ = fork();
        if (pid_ != 0) return;
        setsid();
        if (kind == file_on_terminal || kind == cwd_on_terminal) {
            // A session leader's first terminal opened becomes its controlling terminal.
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
            if (open(ptsname(master), O_RDWR) < 0) _exit(3);
        }
        if (kind == cwd_on_terminal) {
            if (chdir(drive.c_str()) != 0) _exit(4);
        } else if (kind == program_from_drive) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            execl((drive + "/sleeper").c_str(), "sleeper", "600", static_cast<char*>(nullptr));
            _exit(5);
        } else if (open((drive + "/held.txt").c_str(), O_RDONLY) < 0) {
            _exit(6);
        } else if (kind == file_in_background || kind == file_in_display_session) {
            // No terminal either way; what tells them apart is the environment the holder
            // was started with, so it runs a program of its own with exactly that one.
            char display[] = "DISPLAY=:7";
            char* with_display[] = {display, nullptr};
            char* without[] = {nullptr};
            execle("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr),
                   kind == file_in_display_session ? with_display : without);
            _exit(7);
        }
        for (;;) pause();
    }
    ~Holder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Running, and settled: its hold is in place (checked by what /proc shows of it).
    bool settled(Kind kind) const {
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) != 0) return false;
            const std::string base = "/proc/" + std::to_string(pid_);
            char target[PATH_MAX] = {};
            const std::string link = kind == cwd_on_terminal ? base + "/cwd" : base + "/exe";
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const bool runs_own_program =
                kind == program_from_drive || kind == file_in_background || kind == file_in_display_session;
            const bool exec_done = !runs_own_program || (n > 0 && std::string(target).find("sleep") != std::string::npos);
            const bool cwd_done = kind != cwd_on_terminal || (n > 0 && std::string(target).find("/Drives/") != std::string::npos);
            const bool holds_file =
                kind == file_on_terminal || kind == file_in_background || kind == file_in_display_session;
            const bool fd_done = !holds_file || has_open(base, "/held.txt");
            if (exec_done && cwd_done && fd_done) return true;
            usleep(10000);
        }
        return false;
    }

private:
    // Whether one of the process's descriptors is a file whose path ends with `tail` (on a
    // terminal the holder opens its terminal first, so the file's number is not fixed).
    static bool has_open(const std::string& base, const std::string& tail) {
        DIR* d = opendir((base + "/fd").c_str());
        if (!d) return false;
        bool found = false;
        while (dirent* e = readdir(d)) {
            char target[PATH_MAX];
            const ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof target);
            if (n > 0 && std::string_view(target, static_cast<size_t>(n)).ends_with(tail)) {
                found = true;
                break;
            }
        }
        closedir(d);
        return found;
    }

    pid_t pid_ = -1;
};

class OpenFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        root = std::string(real) + "/Drives";
        drive = root + "/Q";
        std::filesystem::create_directories(drive);
        set_drives_root(root);
        const std::string image = dir.file("drive.img");
        ASSERT_EQ(run(vmk_test::outside_tool("mkfs.fat") + " -C '" + image + "' 4096").status, 0);
        ASSERT_TRUE(server.start(image, drive));
        write_file(drive + "/held.txt", {'h', 'i'});
    }
    void TearDown() override {
        server.stop();
        set_drives_root("");
    }
    static int letter(char l) { return l - 'A'; }

    TempDir dir;
    std::string root, drive;
    vmk_test::FatDriveServer server{VMKFATDRIVE_PATH};
};

TEST_F(OpenFiles, CountsInteractiveHoldersOnly) {
    EXPECT_EQ(IsOpenFilesOnDrive(letter('R')), 1) << "a drive with nothing mounted";
    EXPECT_EQ(IsOpenFilesOnDrive(-1), 1);
    EXPECT_EQ(IsOpenFilesOnDrive(letter('Q')), 0) << "a drive nobody uses";

    struct Case {
        const char* what;
        Holder::Kind kind;
        bool counts;
    };
    const Case cases[] = {
        {"a file held by a process on a terminal", Holder::file_on_terminal, true},
        {"a folder worked in by a process on a terminal", Holder::cwd_on_terminal, true},
        {"a file held in the background", Holder::file_in_background, false},
        {"a file held by a program of the graphical session", Holder::file_in_display_session, true},
    };
    for (const Case& c : cases) {
        Holder holder(c.kind, drive);
        ASSERT_TRUE(holder.settled(c.kind)) << c.what;
        EXPECT_EQ(IsOpenFilesOnDrive(letter('Q')), c.counts ? 1 : 0) << c.what;
        if (c.counts && have_tool("fuser")) {
            // Every holder we count is one the system's own tool finds.
            const RunResult r = run("fuser -m '" + drive + "'");
            EXPECT_NE((" " + r.output + " ").find(" " + std::to_string(holder.pid())), std::string::npos)
                << c.what << ": " << r.output;
        }
    }
}

// Our FAT server keeps no execute bits, so the program runs from a memory file system
// mounted as a drive (where the test may mount one).
TEST_F(OpenFiles, ProgramRunFromTheDriveCountsWithoutATerminal) {
    const std::string program_drive = root + "/P";
    std::filesystem::create_directories(program_drive);
    if (mount("vmktest", program_drive.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "cannot mount here";
    ScopedUnmount unmount{program_drive};
    std::filesystem::copy_file("/bin/sleep", program_drive + "/sleeper");
    std::filesystem::permissions(program_drive + "/sleeper", std::filesystem::perms::owner_all);
    EXPECT_EQ(IsOpenFilesOnDrive(letter('P')), 0);
    Holder holder(Holder::program_from_drive, program_drive);
    ASSERT_TRUE(holder.settled(Holder::program_from_drive));
    EXPECT_EQ(IsOpenFilesOnDrive(letter('P')), 1);
}

TEST_F(OpenFiles, ShellProgramsDoNotCount) {
    Holder holder(Holder::file_on_terminal, drive);
    ASSERT_TRUE(holder.settled(Holder::file_on_terminal));
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_TRUE(files_in_use_on_mount(drive, {}));
    EXPECT_FALSE(files_in_use_on_mount(drive, {"/usr/bin/other", self})) << "the holder runs the shell program";
}

}  // namespace
