// Test helpers for vmkopen: FAT volumes with files on them, the driver daemon in temp
// folders, and the program run with a private environment.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/result_codes.h"
#include "platform/tests/patience.h"
#include "engine/volume/tests/volume_fixture.h"
#include "platform/settings/settings_store.h"

extern char** environ;

namespace vmk_open_test {

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// The limit grows with the machine's load (patience()).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + vmk_test::patient(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A cleanup step's limit: patient, but never past the cap. A test's cleanup runs after
// whatever it found stuck, so its steps together (and the wait that failed before them)
// must end well within ctest's limit, with a failure that says what was waited for.
inline std::chrono::milliseconds cleanup_limit(std::chrono::seconds limit, std::chrono::seconds cap) {
    return std::min<std::chrono::milliseconds>(vmk_test::patient(limit), cap);
}

// As wait_until, with a limit taken as it is (already scaled).
inline bool wait_within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Where each thread of a process waits (its state and kernel wait channel, and the kernel
// stack where it can be read): what a failure says of a process that did not end.
inline std::string thread_waits(pid_t pid) {
    std::string text;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        const std::string task = entry.path();
        const std::string stat = read_text(task + "/stat");
        const size_t close = stat.rfind(')');
        const size_t open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos || close + 2 >= stat.size()) continue;
        text += "\n  thread " + entry.path().filename().string() + " " + stat.substr(open, close - open + 1) + " " +
                stat.substr(close + 2, 1) + " in " + read_text(task + "/wchan");
        std::string stack = read_text(task + "/stack");
        for (size_t at = 0; (at = stack.find('\n', at)) != std::string::npos && at + 1 < stack.size(); at += 5)
            stack.replace(at, 1, "\n    ");
        if (!stack.empty()) text += "\n    " + stack;
    }
    return text.empty() ? " (its threads cannot be read)" : text;
}

// Runs a program with its arguments and exactly the given environment; its exit code, or
// -1 when it could not start or had to be killed after the time limit (taken as it is).
// Standard error goes with the output unless errors is given.
inline int run_within(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      std::string* output, std::chrono::milliseconds limit, std::string* errors = nullptr) {
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char out_name[] = "/tmp/vmk-open-out-XXXXXX";
    const int out = ::mkstemp(out_name);
    char err_name[] = "/tmp/vmk-open-err-XXXXXX";
    const int err = errors ? ::mkstemp(err_name) : out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing to read: a run that asks for a password on standard input finds none.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    if (errors) ::close(err);
    int status = 0;
    bool ended = false;
    if (rc == 0) {
        ended = wait_within([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    if (output) *output = read_text(out_name);
    ::unlink(out_name);
    if (errors) {
        *errors = read_text(err_name);
        ::unlink(err_name);
    }
    if (rc != 0 || !ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As run_within, the limit growing with the machine's load (patience()).
inline int run_with(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    std::string* output = nullptr, int limit_seconds = 60, std::string* errors = nullptr) {
    return run_within(args, env, output, vmk_test::patient(std::chrono::seconds(limit_seconds)), errors);
}

// A FAT disk image of the given size with the files (name, content) in its root.
inline std::vector<uint8_t> fat_image(const std::string& folder, uint32_t kib,
                                      const std::map<std::string, std::string>& files) {
    const std::string image = folder + "/fat.img";
    std::string out;
    EXPECT_EQ(run_with({"/usr/sbin/mkfs.fat", "-C", image, std::to_string(kib)}, {"PATH=/usr/bin:/bin"}, &out), 0)
        << out;
    for (const auto& [name, content] : files) {
        const std::string source = folder + "/" + name;
        write_text(source, content);
        EXPECT_EQ(run_with({"/usr/bin/mcopy", "-i", image, source, "::" + name}, {"PATH=/usr/bin:/bin"}, &out), 0)
            << out;
        std::filesystem::remove(source);
    }
    const std::string bytes = read_text(image);
    std::filesystem::remove(image);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A volume file holding a FAT file system with the files.
inline void make_fat_volume(const std::string& path, const std::string& password,
                            const std::map<std::string, std::string>& files) {
    vmk_test::VolumeRecipe recipe;
    recipe.password = password;
    recipe.sectors = 4096;
    recipe.iterations = 1000;
    recipe.plain_image = fat_image(std::filesystem::path(path).parent_path(), recipe.sectors / 2, files);
    vmk_test::make_volume(path, recipe);
}

inline bool is_mount_point(const std::string& folder) {
    struct stat self {
    }, parent{};
    if (::stat(folder.c_str(), &self) != 0 || ::stat((folder + "/..").c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
}

// Private folders for one test: runtime, drive folders, settings, a bin folder on PATH
// with a stand-in for the desktop's opener that records what it was asked to open.
class C_OPEN_WORLD {
public:
    C_OPEN_WORLD() {
        runtime_ = temp_ / "runtime";
        drives_ = temp_ / "drives";
        config_ = temp_ / "config";
        bin_ = temp_ / "bin";
        for (const std::string& d : {runtime_, drives_, config_, bin_}) ::mkdir(d.c_str(), 0700);
        opened_log_ = temp_ / "opened.log";
        write_text(bin_ + "/xdg-open", "#!/bin/sh\necho \"$# $1\" >> \"$VMK_TEST_OPENED\"\n", 0755);
        ::setenv("VELLUMARK_CONFIG_HOME", config_.c_str(), 1);
        EXPECT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, "DrivesRoot", drives_), 0);
    }
    ~C_OPEN_WORLD() { stop_daemon(); }

    std::string folder(const std::string& name) const { return temp_ / name; }
    const std::string& drives() const { return drives_; }
    std::string drive(char letter) const { return drives_ + "/" + letter; }
    std::string opened() const { return read_text(opened_log_); }

    std::vector<std::string> environment(bool display = false) const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // The machine settings stay those of the test (test-all points them into its
            // scratch folder): a program started here never reads an installed system's.
            if ((entry.rfind("VELLUMARK_", 0) == 0 && entry.rfind("VELLUMARK_MACHINE_CONFIG=", 0) != 0) ||
                entry.rfind("DISPLAY=", 0) == 0 ||
                entry.rfind("WAYLAND_DISPLAY=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
                entry.rfind("PATH=", 0) == 0 || entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.push_back("PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
        env.push_back("VELLUMARK_RUNTIME_DIR=" + runtime_);
        env.push_back("VELLUMARK_CONFIG_HOME=" + config_);
        env.push_back("VELLUMARK_DRIVES_ROOT=" + drives_);
        env.push_back("VMK_TEST_OPENED=" + opened_log_);
        if (display) env.push_back("QT_QPA_PLATFORM=offscreen");
        return env;
    }

    bool start_daemon() {
        std::vector<std::string> env = environment();
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(BRNOCKNT_PATH), nullptr};
        if (posix_spawn(&daemon_, BRNOCKNT_PATH, nullptr, nullptr, argv, envp.data()) != 0) return false;
        return wait_until([&] { return ::access((runtime_ + "/dev/Brennock0").c_str(), F_OK) == 0; });
    }

    pid_t daemon() const { return daemon_; }

    // Ends the daemon as a crash would, leaving its mounts behind.
    void kill_daemon() { end_daemon(SIGKILL); }

    // Closes whatever is still open, then ends the daemon. Each step is bounded (together
    // at most three minutes): a daemon that is stuck fails the test saying so, and is killed.
    void stop_daemon() {
        if (daemon_ <= 0) return;
        std::string out;
        const int closed = run_within({VMKOPEN_PATH, "/unmap=all", "/force", "/silent"}, environment(), &out,
                                      cleanup_limit(std::chrono::seconds(60), std::chrono::seconds(90)));
        EXPECT_NE(closed, -1) << "vmkopen /unmap=all /force did not end within its limit: the driver daemon does "
                                 "not answer; "
                              << out << "\nThe daemon's threads:" << thread_waits(daemon_);
        end_daemon(SIGTERM);
    }

    int run(const std::vector<std::string>& args, std::string* output = nullptr, bool display = false,
            const std::string& program = VMKOPEN_PATH) const {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_with(argv, environment(display), output);
    }

    int mounted_drives() const {
        int count = 0;
        for (char l = 'D'; l <= 'Z'; ++l) count += is_mount_point(drive(l)) ? 1 : 0;
        return count;
    }

    // Runs of the program started all at once, each with its arguments: their exit codes
    // and outputs, in the same order.
    std::vector<int> run_at_once(const std::vector<std::vector<std::string>>& runs,
                                 std::vector<std::string>* outputs) const {
        std::vector<int> codes(runs.size(), -1);
        outputs->assign(runs.size(), "");
        std::vector<std::thread> threads;
        for (size_t i = 0; i < runs.size(); ++i)
            threads.emplace_back([&, i] { codes[i] = run(runs[i], &(*outputs)[i]); });
        for (std::thread& t : threads) t.join();
        return codes;
    }

    // The drive folders from D to Z that show a file of that name.
    std::string drives_with(const std::string& file) const {
        std::string letters;
        for (char l = 'D'; l <= 'Z'; ++l)
            if (::access((drive(l) + "/" + file).c_str(), F_OK) == 0) letters += l;
        return letters;
    }

private:
    void end_daemon(int signal) {
        if (daemon_ <= 0) return;
        ::kill(daemon_, signal);
        const auto gone = [&] { return ::waitpid(daemon_, nullptr, WNOHANG) == daemon_; };
        if (!wait_within(gone, cleanup_limit(std::chrono::seconds(30), std::chrono::seconds(60)))) {
            ADD_FAILURE() << "the driver daemon (pid " << daemon_ << ") did not end on signal " << signal
                          << " within its limit; it is killed. Its threads:" << thread_waits(daemon_);
            ::kill(daemon_, SIGKILL);
            // One held in the kernel by a FUSE request may take a moment still; no test waits
            // on it forever.
            if (!wait_within(gone, std::chrono::seconds(30)))
                ADD_FAILURE() << "the driver daemon (pid " << daemon_ << ") did not end on SIGKILL either";
        }
        daemon_ = -1;
    }

    vmk_test::TempDir temp_;
    std::string runtime_, drives_, config_, bin_, opened_log_;
    pid_t daemon_ = -1;
};

// Volumes opened all at once without a drive letter, round after round: every open
// answers 0 on a letter of its own. Each round starts them from the same free letter.
inline void expect_parallel_opens_apart(const C_OPEN_WORLD& world, const std::string& password, int volumes,
                                        int rounds) {
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < volumes; ++i) {
        const std::string name = "par" + std::to_string(i);
        const std::string volume = world.folder(name + ".vmkv");
        make_fat_volume(volume, password, {{name + ".txt", name + "\n"}});
        runs.push_back({"/map=" + volume, "/password=" + password, "/silent"});
    }
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // Each volume's own letter from last time would keep them apart.
        SettingsStore(SettingsHive::user).delete_tree(std::string(k_settings_root) + "\\VolumeStickyDrive");
        std::vector<std::string> outputs;
        const std::vector<int> codes = world.run_at_once(runs, &outputs);
        std::set<std::string> letters;
        for (int i = 0; i < volumes; ++i) {
            EXPECT_EQ(codes[i], 0) << outputs[i];
            const std::string held = world.drives_with("par" + std::to_string(i) + ".txt");
            EXPECT_EQ(held.size(), 1u) << i << " is on " << held;
            letters.insert(held);
        }
        EXPECT_EQ(letters.size(), static_cast<size_t>(volumes));
        EXPECT_EQ(world.mounted_drives(), volumes);
        std::string output;
        ASSERT_EQ(world.run({"/unmap=all", "/silent"}, &output), 0) << output;
    }
}

// Two opens of one volume at once, round after round: one opens it, the other answers
// that the file is in use.
inline void expect_one_of_two_opens(const C_OPEN_WORLD& world, const std::string& volume,
                                    const std::string& password, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> outputs;
        std::vector<int> codes = world.run_at_once({{"/map=" + volume, "/drive=M", "/password=" + password, "/silent"},
                                                    {"/map=" + volume, "/drive=N", "/password=" + password, "/silent"}},
                                                   &outputs);
        std::sort(codes.begin(), codes.end());
        EXPECT_EQ(codes, (std::vector<int>{0, VE_CANNOT_OPEN_FILE})) << outputs[0] << outputs[1];
        EXPECT_EQ(world.mounted_drives(), 1);
        std::string output;
        ASSERT_EQ(world.run({"/unmap=all", "/silent"}, &output), 0) << output;
    }
}

}  // namespace vmk_open_test
