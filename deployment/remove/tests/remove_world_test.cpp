// The test world's own end: a test killed by a time limit runs no destructor, yet the
// driver daemon it started from its folder ends, the drive it mounted goes, and so does the
// folder. The outer case runs an inner case of this program and kills it as ctest does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deployment/remove/tests/remove_fixture.h"
#include "deployment/remove/uninstall_job.h"
#include "platform/processes/service_supervisor.h"
#include "platform/tests/test_util.h"
#include "ui/tests/ui_test_support.h"

extern char** environ;

using namespace vmk_remove_test;

namespace {

constexpr char k_inner_variable[] = "VMK_KILLED_WORLD_TOLD";

bool mounted_below(const std::string& folder) {
    std::istringstream mounts(read_text("/proc/mounts"));
    std::string device, where, rest;
    while (mounts >> device >> where && std::getline(mounts, rest))
        if (where.rfind(folder + "/", 0) == 0) return true;
    return false;
}

TEST(RemoveWorld, ADaemonAndItsDriveEndWithAKilledTest) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    vmk_test::TempDir dir;
    const std::string told = dir / "told";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string filter = "--gtest_filter=RemoveWorld.ADaemonAndItsDriveEndWithAKilledTestInside";
    const std::string variable = std::string(k_inner_variable) + "=" + told;
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> env{const_cast<char*>(variable.c_str())};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir / "inner.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t inner = -1;
    ASSERT_EQ(posix_spawn(&inner, self.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The inner case names its world's folder, and on a line of its own its settings
    // folder, once its volume is open.
    const bool opened = wait_until([&] { return !read_text(told).empty(); }, std::chrono::seconds(60));
    std::istringstream named(read_text(told));
    std::string top, settings;
    std::getline(named, top);
    std::getline(named, settings);
    const std::string daemon = opened ? installation_driver_program(top + "/opt/vellumark") : "";
    ::kill(inner, SIGKILL);
    ::waitpid(inner, nullptr, 0);
    // Killed, the inner process left its settings folder behind.
    if (settings.rfind(PRIVATE_SETTINGS_PREFIX, 0) == 0) {
        std::error_code gone;
        std::filesystem::remove_all(settings, gone);
    }
    ASSERT_TRUE(opened) << "the inner case did not open its volume within "
                        << vmk_test::patient(std::chrono::seconds(60)).count() / 1000 << " s: " << read_text(log);

    // One wait for all of it: a failing run reports well within ctest's limit.
    bool ended = false, let_go = false, removed = false;
    wait_until(
        [&] {
            ended = !program_file_running(daemon);
            let_go = !mounted_below(top);
            removed = !exists(top);
            return ended && let_go && removed;
        },
        std::chrono::seconds(30));
    // What the watcher did not do is done here, so that a failing run leaves nothing either.
    vmk_test::end_programs_below(top);
    vmk_test::run_quietly("awk -v top='" + top + "/' 'index($2, top) == 1 { print $2 }' /proc/mounts | sort -r |"
                          " xargs -r -n1 fusermount3 -u -z");
    std::error_code ec;
    if (!mounted_below(top)) std::filesystem::remove_all(top, ec);
    EXPECT_TRUE(ended) << "the daemon " << daemon << " runs on";
    EXPECT_TRUE(let_go) << "a drive below " << top << " stays mounted";
    EXPECT_TRUE(removed) << top << " stays";
}

TEST(RemoveWorld, ADaemonAndItsDriveEndWithAKilledTestInside) {
    const char* told = getenv(k_inner_variable);
    if (!told) GTEST_SKIP() << "run and killed by ADaemonAndItsDriveEndWithAKilledTest";
    C_REMOVE_WORLD world;
    world.install();
    const std::string volume = world.volumes + "/work.vmkv";
    make_fat_volume(volume, "Open Sesame 7", {{"a.txt", "kept\n"}});
    ASSERT_EQ(world.open_volume(volume, "Open Sesame 7", 'M'), 0);
    ASSERT_TRUE(is_mount_point(world.drive('M')));
    const std::string top = std::filesystem::path(world.temp_file("x")).parent_path();
    write_text(std::string(told) + ".new", top + "\n" + private_settings_folder());
    ASSERT_EQ(::rename((std::string(told) + ".new").c_str(), told), 0);
    // Killed here.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace
