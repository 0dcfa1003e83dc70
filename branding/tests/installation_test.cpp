// The installation record from the machine settings, and the stop of every program of a
// temp installation: the real vmkopen against the real driver daemon, recording stand-ins
// for the other programs, and a peer that owns the log-off monitor's class.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "branding/installation.h"
#include "platform/desktop/module_resources.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/person_world.h"
#include "utilities/vmkopen/tests/open_fixture.h"

using namespace vmk_open_test;

namespace {

std::string bin_file(const char* name) {
    const char* bin = getenv("VMK_BIN");
    return std::string(bin ? bin : ".") + "/" + name;
}

std::string test_helper() {
    const char* bin = getenv("VMK_TEST_BIN");
    return std::string(bin ? bin : ".") + "/branding_test_peer";
}

void copy_program(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

// A program that notes its start (name, uid, folder, arguments) and its end in the log
// named by STANDIN_LOG, and lingers in between.
void make_stand_in(const std::string& path, const char* linger) {
    write_text(path,
               std::string("#!/bin/sh\n"
                           "echo \"$(basename \"$0\") start $(id -u) $(pwd) [$*] $HOME\" >> \"$STANDIN_LOG\"\n"
                           "sleep ") +
                   linger + "\necho \"$(basename \"$0\") end\" >> \"$STANDIN_LOG\"\n",
               0755);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Index of the first line that starts with lead, -1 when none; also counts them.
int find_line(const std::vector<std::string>& lines, const std::string& lead, int* count = nullptr) {
    int found = -1, n = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(lead, 0) == 0) {
            if (found < 0) found = static_cast<int>(i);
            ++n;
        }
    if (count) *count = n;
    return found;
}

class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = temp_ / "machine";
        install_ = temp_ / "install dir";
        std::filesystem::create_directories(install_);
        ::setenv("VELLUMARK_MACHINE_CONFIG", machine_.c_str(), 1);
        ::setenv("VELLUMARK_CONFIG_HOME", (temp_ / "user").c_str(), 1);
        ::unsetenv("SUDO_UID");
        ::unsetenv("PKEXEC_UID");
    }
    void TearDown() override { ::unsetenv("VELLUMARK_MACHINE_CONFIG"); }

    void set_directory(const std::string& folder) {
        ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, "Directory", folder), 0);
    }

    // Runs the stop in a process of its own, as a tool does; its output.
    std::string run_stop_all(std::vector<std::string> env) {
        env.push_back("VELLUMARK_MACHINE_CONFIG=" + machine_);
        env.push_back("STANDIN_LOG=" + log_);
        std::string out;
        EXPECT_EQ(run_with({test_helper(), "stop-all"}, env, &out, 120), 0) << out;
        return out;
    }

    // The log-off monitor stand-in, on the same private bus as the stop; the bus address
    // is added to env. Its pid once it owns the class, else -1. With as_person it runs as
    // the test person, on the bus env names already, and notes its end in that log.
    pid_t start_monitor(std::vector<std::string>* env, bool as_person = false, const std::string& log = "") {
        if (const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS"); bus && !as_person)
            env->push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
        const std::string helper = test_helper();
        const std::string monitor_log = log.empty() ? log_ : log;
        std::vector<char*> argv{const_cast<char*>(helper.c_str()), const_cast<char*>("monitor"),
                                const_cast<char*>(monitor_log.c_str()), nullptr};
        const std::string uid = "--reuid=" + std::to_string(vmk_test::k_person_uid);
        const std::string gid = "--regid=" + std::to_string(vmk_test::k_person_uid);
        if (as_person)
            argv.insert(argv.begin(), {const_cast<char*>("/usr/bin/setpriv"), const_cast<char*>(uid.c_str()),
                                       const_cast<char*>(gid.c_str()), const_cast<char*>("--clear-groups")});
        std::vector<char*> envp;
        for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
        pid_t monitor = -1;
        const int rc = posix_spawn(&monitor, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        char word[6] = {};
        const bool owned = rc == 0 && ::read(ready[0], word, 5) == 5 && std::string(word) == "ready";
        ::close(ready[0]);
        if (rc == 0 && !owned) {
            ::kill(monitor, SIGKILL);
            ::waitpid(monitor, nullptr, 0);
        }
        return owned ? monitor : -1;
    }

    vmk_test::TempDir temp_;
    std::string machine_, install_, log_ = temp_ / "standin.log";
};

TEST_F(Installation, RecordFromTheMachineSettings) {
    const uint64_t version = 0x0003000300020007ull;
    struct CASE {
        const char* what;
        bool key;
        std::vector<const char*> files;  // in the installation folder
        const char* group;               // null: no StartMenuGroup value
        int installed;
        uint64_t version;
        const char* expected_group;
        int volumes;
    } cases[] = {
        {"no key", false, {"vmkopen", "libvmkcore.so", "vmkagent"}, nullptr, 0, 0, "Vellumark Utilities", 0},
        {"no vmkagent", true, {"vmkopen", "libvmkcore.so"}, nullptr, 0, 0, "Vellumark Utilities", 0},
        {"no libvmkcore.so", true, {"vmkopen", "vmkagent"}, "Team", 0, 0, "Team", 0},
        {"complete", true, {"vmkopen", "libvmkcore.so", "vmkagent"}, nullptr, 1, version, "Vellumark Utilities", 0},
        {"group set", true, {"vmkopen", "libvmkcore.so", "vmkagent"}, "Field Tools", 1, version, "Field Tools", 0},
        {"group empty", true, {"vmkopen", "libvmkcore.so", "vmkagent"}, "", 1, version, "Vellumark Utilities", 0},
        {"a volume there", true, {"vmkopen", "libvmkcore.so", "vmkagent", "Old Data.VMKV"}, nullptr, 1, version,
         "Vellumark Utilities", 1},
        {"only a folder named like a volume", true, {"vmkopen", "libvmkcore.so", "vmkagent", "x.vmkv/"}, nullptr, 1,
         version, "Vellumark Utilities", 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(install_);
        std::filesystem::remove_all(machine_);
        std::filesystem::create_directories(install_);
        for (const char* file : c.files) {
            const std::string name = file;
            if (name.back() == '/') {
                std::filesystem::create_directories(install_ + "/" + name);
            } else if (name == "vmkopen") {
                copy_program(bin_file("vmkopen"), install_ + "/vmkopen");
                ASSERT_EQ(set_file_version(install_ + "/vmkopen", version, version), 0);
            } else {
                write_text(install_ + "/" + name, "x");
            }
        }
        if (c.key) set_directory(install_ + "/");
        if (c.group) {
            ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, "StartMenuGroup", c.group), 0);
        }

        C_INSTALLATION installation;
        EXPECT_EQ(installation.installed, c.installed);
        EXPECT_EQ(installation.directory, c.key ? install_ : "");
        EXPECT_EQ(installation.vmkopen_version, c.version);
        EXPECT_EQ(installation.start_menu_group, c.expected_group);
        EXPECT_EQ(installation.volumes_in_program_directory, c.volumes);
    }
}

TEST_F(Installation, StopAllClosesVolumesAndStopsTheProgramsInOrderOnce) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    C_OPEN_WORLD world;
    ASSERT_TRUE(world.start_daemon());
    const std::string volume = world.folder("work.vmkv");
    make_fat_volume(volume, "Stop Them 9", {{"a.txt", "a\n"}});
    std::string out;
    ASSERT_EQ(world.run({"/map=" + volume, "/drive=M", "/password=Stop Them 9", "/silent"}, &out), 0) << out;
    ASSERT_EQ(world.mounted_drives(), 1);

    copy_program(bin_file("vmkopen"), install_ + "/vmkopen");
    copy_program(bin_file("libvmkcore.so"), install_ + "/libvmkcore.so");
    make_stand_in(install_ + "/vmkwatch", "0.3");
    make_stand_in(install_ + "/vmkagent", "0.3");
    make_stand_in(install_ + "/vmkcardsrv", "0.3");
    set_directory(install_);

    std::vector<std::string> env = world.environment();
    const pid_t monitor = start_monitor(&env);
    ASSERT_GT(monitor, 0);

    EXPECT_EQ(run_stop_all(env), "1\n");
    // The stop waits for the monitor's class to lose its owner, which the log's order shows
    // below; the process itself may still be ending (a sanitizer's exit check), so wait for it.
    int status = 0;
    EXPECT_EQ(::waitpid(monitor, &status, 0), monitor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // vmkopen is waited for: the volume is closed when the stop ends.
    EXPECT_EQ(world.mounted_drives(), 0);

    const std::vector<std::string> lines = lines_of(read_text(log_));
    int watch_n = 0, agent_n = 0, card_n = 0;
    const int watch = find_line(lines, "vmkwatch start", &watch_n);
    const int watch_end = find_line(lines, "vmkwatch end");
    const int agent = find_line(lines, "vmkagent start", &agent_n);
    const int agent_end = find_line(lines, "vmkagent end");
    const int closing = find_line(lines, "monitor closing");
    const int gone = find_line(lines, "monitor gone");
    const int card = find_line(lines, "vmkcardsrv start", &card_n);
    const int card_end = find_line(lines, "vmkcardsrv end");
    ASSERT_EQ(lines.size(), 8u) << read_text(log_);
    // The monitor may also be closed by vmkopen as the last drive goes; either way the
    // stop waits until it has gone before it goes on.
    EXPECT_TRUE(0 <= watch && watch < watch_end && watch_end < agent && agent < agent_end && agent_end < card &&
                0 <= closing && closing < gone && gone < card && card < card_end)
        << read_text(log_);
    // Each once, though the helper asked three times; the words as the system writes them.
    EXPECT_EQ(watch_n + agent_n + card_n, 3);
    const std::string uid = std::to_string(::getuid());
    const char* home = getenv("HOME");
    EXPECT_EQ(lines[watch], "vmkwatch start " + uid + " " + install_ + " [/stop] " + (home ? home : ""));
    EXPECT_NE(lines[agent].find(" [/stop] "), std::string::npos);
    EXPECT_NE(lines[card].find(" [/Stop] "), std::string::npos);
}

TEST_F(Installation, StopAllClosesTheLogoffMonitorAndWaitsUntilItHasGone) {
    for (const char* name : {"vmkwatch", "vmkagent", "vmkcardsrv"}) make_stand_in(install_ + "/" + name, "0");
    // A slow vmkopen (it may be starting the driver daemon) ends before the monitor is
    // stopped, so nothing it starts outlives the stop.
    make_stand_in(install_ + "/vmkopen", "0.5");
    write_text(install_ + "/libvmkcore.so", "x");
    set_directory(install_);
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    const pid_t monitor = start_monitor(&env);
    ASSERT_GT(monitor, 0);
    EXPECT_EQ(run_stop_all(env), "1\n");
    int status = 0;
    EXPECT_EQ(::waitpid(monitor, &status, 0), monitor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<std::string> lines = lines_of(read_text(log_));
    const int open_end = find_line(lines, "vmkopen end"), watch = find_line(lines, "vmkwatch start"),
              agent_end = find_line(lines, "vmkagent end"), closing = find_line(lines, "monitor closing"),
              gone = find_line(lines, "monitor gone"), card = find_line(lines, "vmkcardsrv start");
    EXPECT_TRUE(0 <= open_end && open_end < watch && 0 <= agent_end && agent_end < closing && closing < gone &&
                gone < card)
        << read_text(log_);
}

TEST_F(Installation, StopAllOfAnIncompleteInstallationStartsNothing) {
    make_stand_in(install_ + "/vmkopen", "0");
    make_stand_in(install_ + "/vmkwatch", "0");
    make_stand_in(install_ + "/vmkagent", "0");
    set_directory(install_);  // no libvmkcore.so
    EXPECT_EQ(run_stop_all({"PATH=/usr/bin:/bin"}), "0\n");
    EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(Installation, StopAllUnderSudoRunsTheProgramsAsThePerson) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // nobody must reach the programs and the log.
    ::chmod(temp_.path().c_str(), 0755);
    ::chmod(install_.c_str(), 0755);
    for (const char* name : {"vmkopen", "vmkwatch", "vmkagent"}) make_stand_in(install_ + "/" + name, "0.2");
    write_text(install_ + "/libvmkcore.so", "x");
    write_text(log_, "", 0666);
    set_directory(install_);
    EXPECT_EQ(run_stop_all({"PATH=/usr/bin:/bin", "HOME=/root", "SUDO_UID=65534", "SUDO_USER=nobody"}), "1\n");
    ASSERT_TRUE(wait_until([&] { return lines_of(read_text(log_)).size() == 6; })) << read_text(log_);
    for (const std::string& line : lines_of(read_text(log_))) {
        if (line.find(" start ") != std::string::npos) {
            EXPECT_NE(line.find(" start 65534 "), std::string::npos) << line;
        }
    }
    EXPECT_NE(read_text(log_).find("vmkopen start 65534 " + install_ + " [/unmap=all /silent /go /sound=0] /nonexistent"),
              std::string::npos)
        << read_text(log_);
}

// Through sudo the log-off monitor to wait for is the person's, on the person's own session
// bus; a monitor on root's bus is not the person's and is left alone.
TEST_F(Installation, StopAllUnderSudoClosesThePersonsLogoffMonitor) {
    if (const std::string why = vmk_test::run_person_case(
            "Installation.StopAllUnderSudoClosesThePersonsLogoffMonitorInside", temp_);
        !why.empty())
        GTEST_SKIP() << why;
}
TEST_F(Installation, StopAllUnderSudoClosesThePersonsLogoffMonitorInside) {
    if (!vmk_test::person_inner()) GTEST_SKIP() << "runs with the test person";
    ::chmod(temp_.path().c_str(), 0755);
    ::chmod(install_.c_str(), 0755);
    for (const char* name : {"vmkopen", "vmkwatch", "vmkagent", "vmkcardsrv"}) make_stand_in(install_ + "/" + name, "0");
    write_text(install_ + "/libvmkcore.so", "x");
    write_text(log_, "", 0666);
    const std::string roots_log = temp_ / "root-monitor.log";
    set_directory(install_);

    std::vector<std::string> person_env{"PATH=/usr/bin:/bin", std::string("DBUS_SESSION_BUS_ADDRESS=") + vmk_test::k_person_bus};
    const pid_t persons = start_monitor(&person_env, true);
    ASSERT_GT(persons, 0);
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    const pid_t roots = start_monitor(&env, false, roots_log);
    ASSERT_GT(roots, 0);
    // As sudo sets them (the fixture cleared them for every other case).
    env.push_back("SUDO_UID=" + std::to_string(vmk_test::k_person_uid));
    env.push_back(std::string("SUDO_USER=") + vmk_test::k_person_name);

    EXPECT_EQ(run_stop_all(env), "1\n");
    int status = 0;
    EXPECT_EQ(::waitpid(persons, &status, 0), persons);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<std::string> lines = lines_of(read_text(log_));
    const int agent_end = find_line(lines, "vmkagent end"), closing = find_line(lines, "monitor closing"),
              gone = find_line(lines, "monitor gone"), card = find_line(lines, "vmkcardsrv start");
    ASSERT_TRUE(0 <= agent_end && agent_end < closing && closing < gone && gone < card) << read_text(log_);
    EXPECT_NE(lines[card].find(" start 4242 "), std::string::npos) << lines[card];
    EXPECT_EQ(read_text(roots_log), "") << "root's own bus is not the person's";
    ::kill(roots, SIGTERM);
    ::waitpid(roots, nullptr, 0);
}

}  // namespace
