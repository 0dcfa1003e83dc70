// vmkwatch running out of memory on a real X server (xvfb-run), on a private session bus:
// the out-of-memory box shows and the person's answer counts. Retry after memory was
// freed elsewhere lets the monitor run on; Cancel ends it with exit code 1. Memory runs
// out on cue: an allocation library loaded into the monitor fails its large allocations
// while a file exists, and a settings file large enough makes the monitor ask for one.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "engine/driver/driver_client.h"
#include "platform/desktop/instance_bus.h"
#include "platform/processes/process_heap.h"
#include "platform/tests/test_util.h"
#include "utilities/vmkopen/tests/open_fixture.h"
#include "platform/tests/outside_tool.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// Larger than any allocation the monitor makes on its own; the settings below need more.
constexpr size_t k_fail_over = 6u << 20;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string window_titled(const std::string& title) {
    std::string id = vmk_test::command_output("xdotool search --onlyvisible --name " + quoted("^" + title + "$") +
                                              " 2>/dev/null");
    if (const size_t end = id.find('\n'); end != std::string::npos) id.resize(end);
    return id;
}

class MonitorOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        if (k_sanitized) GTEST_SKIP() << "the sanitizer's allocator comes before any other";
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "runs under xvfb-run";
        if (!vmk_test::have_outside_tool("xdotool")) GTEST_SKIP() << "xdotool needed";
        static int argc = 1;
        static char name[] = "vmkwatch_box_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        ASSERT_TRUE(InstanceBus::connected()) << "runs under dbus-run-session";
        ASSERT_TRUE(world_.start_daemon());
        // Settings of some 7 MB: reading them takes an allocation past the limit.
        std::ofstream hive(world_.folder("config") + "/user.reg", std::ios::app);
        hive << "[Software\\Morvane\\Vellumark16\\Padding]\n";
        for (int n = 0; n < 7; ++n) hive << "\"p" << n << "\"=text:\"" << std::string(1000000, 'p') << "\"\n";
        ASSERT_TRUE(hive.good());
        hive.close();
        std::ofstream(gate_) << "out of memory\n";
    }
    void TearDown() override {
        if (monitor_ > 0) {
            ::kill(monitor_, SIGKILL);
            ::waitpid(monitor_, nullptr, 0);
        }
    }

    void start_monitor() {
        std::vector<std::string> env = world_.environment(false);
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("XDG_CONFIG_HOME=" + world_.folder("xdg"));
        env.push_back(std::string("LD_PRELOAD=") + FAILING_ALLOCATIONS_PATH);
        env.push_back("VMK_FAIL_ALLOCATIONS_OF=vmkwatch");
        env.push_back("VMK_FAIL_ALLOCATIONS_OVER=" + std::to_string(k_fail_over));
        env.push_back("VMK_FAIL_ALLOCATIONS_WHILE=" + gate_);
        std::vector<char*> a{const_cast<char*>(VMKWATCH_PATH), const_cast<char*>("/run"), nullptr}, e;
        for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&monitor_, VMKWATCH_PATH, &actions, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The box's window, once it shows; empty when the monitor ended without one.
    std::string box() {
        std::string id;
        vmk_test::eventually(
            [&] {
                id = window_titled(k_out_of_memory_caption);
                return !id.empty() || ended();
            },
            30000);
        return id;
    }
    bool ended() {
        if (monitor_ < 0) return true;
        if (::waitpid(monitor_, &status_, WNOHANG) != monitor_) return false;
        monitor_ = -1;
        return true;
    }
    std::string how_it_ended() {
        return (WIFEXITED(status_) ? "exit code " + std::to_string(WEXITSTATUS(status_)) : std::string("a signal")) +
               "; standard error: " + vmk_test::read_file(errors_);
    }

    vmk_open_test::C_OPEN_WORLD world_;
    const std::string gate_ = world_.folder("memory-is-short");
    const std::string errors_ = world_.folder("vmkwatch.err");
    pid_t monitor_ = -1;
    int status_ = 0;
};

TEST_F(MonitorOutOfMemory, RetryAfterMemoryWasFreedRunsOn) {
    start_monitor();
    const std::string id = box();
    ASSERT_FALSE(id.empty()) << "no out-of-memory box; the monitor ended with " << how_it_ended();
    std::filesystem::remove(gate_);
    // Retry is the box's default button.
    ASSERT_EQ(vmk_test::run_quietly("xdotool windowfocus --sync " + id + " key --clearmodifiers Return"), 0);
    ASSERT_TRUE(vmk_test::eventually([] { return InstanceBus::find_window(ACTIVITY_MONITOR_CLASS); }, 30000))
        << "the monitor did not come up after Retry: " << (ended() ? how_it_ended() : "it still runs");
    InstanceBus::post(ACTIVITY_MONITOR_CLASS, WM_VMKMON_QUIT, 0, 0);
    ASSERT_TRUE(vmk_test::eventually([&] { return ended(); }, 30000));
    EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << how_it_ended();
}

TEST_F(MonitorOutOfMemory, CancelEndsTheMonitorWithExitCodeOne) {
    start_monitor();
    const std::string id = box();
    ASSERT_FALSE(id.empty()) << "no out-of-memory box; the monitor ended with " << how_it_ended();
    ASSERT_EQ(vmk_test::run_quietly("xdotool windowfocus --sync " + id + " key --clearmodifiers Escape"), 0);
    ASSERT_TRUE(vmk_test::eventually([&] { return ended(); }, 30000));
    EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 1) << how_it_ended();
    // The person answered: nothing else is said.
    EXPECT_EQ(vmk_test::read_file(errors_).find(k_out_of_memory_text), std::string::npos) << how_it_ended();
    EXPECT_FALSE(InstanceBus::find_window(ACTIVITY_MONITOR_CLASS));
}

}  // namespace
