// The uninstaller as a person runs it: the build's own vmkremove (not the installation's
// copy) on an X server of the test's own (the test runs under xvfb-run, in a session bus of
// its own), its keys pressed with xdotool, over a temp installation with a volume open
// through the installation's vmkopen and driver daemon and a file on it held open for
// writing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "deployment/remove/tests/remove_fixture.h"
#include "deployment/remove/uninstall_job.h"
#include "platform/processes/service_supervisor.h"
#include "platform/tests/patience.h"

extern char** environ;

using namespace vmk_remove_test;

namespace {

std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class RemoveProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "an X server is needed (the test runs under xvfb-run)";
        if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is missing";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (held_ >= 0) ::close(held_);
    }

    // The build's vmkremove, its output into log_; true once its window shows, false as
    // soon as it ends without one.
    bool start() {
        const std::string program = bin_file("vmkremove");
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        bool ended = false;
        const bool shown = wait_until(
            [&] {
                ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (ended) return true;
                window_ = without_line_end(
                    command_output("xdotool search --onlyvisible --name '^Vellumark Uninstall$' 2>/dev/null"));
                return !window_.empty() && window_.find_first_not_of("0123456789") == std::string::npos;
            },
            k_show_limit);
        if (ended) pid_ = -1;
        return shown && !ended;
    }
    std::string not_shown() {
        return "the window \"Vellumark Uninstall\" did not show within " + seconds(k_show_limit) +
               " or vmkremove ended first; it said: " + said();
    }
    void keys(const std::string& keys) {
        command_output("xdotool windowfocus --sync " + window_ + " key --delay 150 " + keys);
    }
    // The program's exit code once it has ended; -1 when it does not end in time (it is
    // then killed, so that the next start finds one window only).
    int end_code(const std::function<void()>& meanwhile = {}) {
        int status = 0;
        const bool ended = wait_until(
            [&] {
                if (::waitpid(pid_, &status, WNOHANG) == pid_) return true;
                if (meanwhile) meanwhile();
                return false;
            },
            k_end_limit);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (!ended) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string not_ended(const char* after) {
        return std::string("vmkremove did not end within ") + seconds(k_end_limit) + " " + after + "; it said: " + said();
    }
    static std::string seconds(std::chrono::milliseconds limit) {
        return std::to_string(vmk_test::patient(limit).count() / 1000) + " s";
    }
    static std::string command_output(const std::string& command) {
        std::vector<std::string> env;  // the X server's address and its key (XAUTHORITY)
        for (char** e = environ; *e; ++e) env.push_back(*e);
        std::string out;
        run_with({"/bin/sh", "-c", command}, env, &out);
        return out;
    }
    // By the path it had: the folder itself goes.
    bool daemon_runs() { return program_file_running(daemon_program_); }
    std::string said() { return read_text(log_); }

    // Limits on an idle machine, grown with its load (patient()); a test that fails one ends
    // well within ctest's own limit, with what it waited for.
    static constexpr std::chrono::milliseconds k_show_limit{std::chrono::seconds(30)};
    static constexpr std::chrono::milliseconds k_end_limit{std::chrono::seconds(60)};

    C_REMOVE_WORLD world_;
    std::string log_ = world_.temp_file("vmkremove.log");
    std::string window_;
    std::string daemon_program_;
    pid_t pid_ = -1;
    int held_ = -1;
};

TEST_F(RemoveProgram, ChangesNothingUntilAskedAndRemovesOnlyTheInstallation) {
    world_.install();
    daemon_program_ = installation_driver_program(world_.prefix);
    const std::string volume = world_.volumes + "/work.vmkv";
    make_fat_volume(volume, "Open Sesame 7", {{"a.txt", "kept\n"}});
    ASSERT_EQ(world_.open_volume(volume, "Open Sesame 7", 'M'), 0);
    ASSERT_TRUE(daemon_runs());

    // Shown, then cancelled: the volume stays open on the same driver, nothing is stopped.
    ASSERT_TRUE(start()) << not_shown();
    EXPECT_TRUE(is_mount_point(world_.drive('M'))) << "closed before anything was asked";
    keys("Escape");
    ASSERT_EQ(end_code(), 0) << not_ended("after Escape on its first page");
    EXPECT_TRUE(is_mount_point(world_.drive('M')));
    EXPECT_TRUE(daemon_runs());
    EXPECT_EQ(world_.standin_log().find("[/stop]"), std::string::npos) << world_.standin_log();
    EXPECT_TRUE(exists(world_.prefix + "/vmkopen"));
    if (::geteuid() != 0) GTEST_SKIP() << "the removal itself is root's: an ordinary user is asked for the rights";

    // A file open for writing on the drive refuses the close: the removal stops there.
    held_ = ::open((world_.drive('M') + "/a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held_, 0);
    ASSERT_TRUE(start()) << not_shown();
    keys("space Tab space");  // tick the confirmation, then "Uninstall >"
    ASSERT_TRUE(wait_until([&] { return said().find("files or folders are open") != std::string::npos; },
                           k_end_limit))
        << "no refused close within " << seconds(k_end_limit) << "; vmkremove said: " << said();
    EXPECT_TRUE(is_mount_point(world_.drive('M')));
    EXPECT_EQ(world_.standin_log().find("[/stop]"), std::string::npos) << "programs stopped though the volume stayed open";
    EXPECT_TRUE(exists(world_.prefix + "/vmkopen"));
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the wizard waits for another try";

    // The file closed, the same button goes on; Escape closes the wizard once it is done.
    // The close's message comes before the wizard has finished its refused stop, and a
    // press meanwhile is ignored (one stop at a time), so the button is pressed until the
    // stop of the programs shows that one was taken.
    ASSERT_EQ(::close(held_), 0);
    held_ = -1;
    EXPECT_EQ(end_code([&] {
                  if (world_.standin_log().find("[/stop]") == std::string::npos)
                      keys("space");
                  else if (!exists(world_.prefix + "/vmkopen"))
                      keys("Escape");
              }),
              0)
        << not_ended("after the file was closed and Uninstall pressed again");
    EXPECT_EQ(said().find("not removed"), std::string::npos) << said();
    EXPECT_FALSE(is_mount_point(world_.drive('M')));
    EXPECT_FALSE(daemon_runs());
    EXPECT_TRUE(exists(volume));
    // The installation's folder went with everything in it, this program's own copy in the
    // build tree stays.
    EXPECT_FALSE(exists(world_.prefix));
    EXPECT_TRUE(exists(bin_file("vmkremove")));
}

}  // namespace
