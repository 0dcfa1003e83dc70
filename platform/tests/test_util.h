// Small helpers shared by the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes/service_supervisor.h"
#include "platform/tests/outside_tool.h"
#include "platform/tests/patience.h"

namespace vmk_test {

// A shell command's exit status, its output thrown away; -1 when it did not exit. A command
// that outlives its limit is ended and fails the test (limited_command).
inline int run_quietly(const std::string& command) {
    const int s = std::system((limited_command(command) + " >/dev/null 2>&1").c_str());
    if (command_timed_out(s, command)) return -1;
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// What a shell command writes to standard output and standard error (under its limit, as
// run_quietly).
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen((limited_command(command + " 2>&1") + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    if (p) command_timed_out(::pclose(p), command);
    return out;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vmk-test-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // A folder something still holds (a mount left by a failed test) must not end the run.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A helper the test build puts beside the tests: platform_test_child, instance_bus_peer,
// libvmk_test_module.so.
inline std::string helper(const char* file) {
    const char* bin = getenv("VMK_TEST_BIN");
    return std::string(bin ? bin : ".") + "/" + file;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Polls cond every 10 ms for up to timeout_ms.
// The limit grows with the machine's load (patience()).
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patient_ms(timeout_ms));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The processes started from a program file below folder (its real path), the deleted ones
// too. Known from what every process shows (program_started_as), so the daemons that are not
// dumpable are found for their own user as well.
inline std::vector<pid_t> processes_running_below(const std::string& folder) {
    std::error_code ec;
    const std::string top = std::filesystem::weakly_canonical(folder, ec).string() + "/";
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    while (proc) {
        const dirent* entry = ::readdir(proc);
        if (!entry) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (program_started_as(pid).rfind(top, 0) == 0) out.push_back(pid);
    }
    if (proc) ::closedir(proc);
    return out;
}

// Ends whatever still runs from a test's own folder (an installation's daemons and the
// programs that start them): SIGTERM first, so a driver daemon closes its drives, then
// SIGKILL after timeout_ms. What an ending program started meanwhile goes in the next round.
inline void end_programs_below(const std::string& folder, int timeout_ms = 10000) {
    for (int round = 0; round < 5; ++round) {
        const std::vector<pid_t> running = processes_running_below(folder);
        if (running.empty()) return;
        for (const pid_t pid : running) ::kill(pid, SIGTERM);
        // A zombie no longer has a program file, so it counts as ended.
        const auto still = [&] {
            std::vector<pid_t> left;
            for (const pid_t pid : processes_running_below(folder))
                if (std::find(running.begin(), running.end(), pid) != running.end()) left.push_back(pid);
            return left;
        };
        if (!eventually([&] { return still().empty(); }, timeout_ms))
            for (const pid_t pid : still()) ::kill(pid, SIGKILL);
    }
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old, had_ = true;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace vmk_test
