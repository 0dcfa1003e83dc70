// Outside tools and command lines the tests run. A tool comes from the system's fixed
// program folders, as the programs themselves find theirs: an ordinary user's PATH has no
// /usr/sbin, where fsck.fat, mkfs.fat and the NTFS tools live, and a tool of the same name
// earlier in someone's PATH must not stand in for the system's. A command line runs under a
// time limit, so a hung tool ends the test with a failure that names it.
//
//   run(outside_tool("fsck.fat") + " -n '" + image + "'")
//   if (!have_outside_tool("mkntfs")) GTEST_SKIP() << "ntfs-3g needed";
//   popen(limited_command(line).c_str(), "r") ... if (command_timed_out(status)) ...
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "platform/processes/program_runner.h"
#include "platform/tests/patience.h"

namespace vmk_test {

// The tool's absolute path. One the system lacks gets a path that does not exist, so a
// command line using it fails naming the tool rather than finding another one.
inline std::string outside_tool(const std::string& name) {
    const std::string path = find_system_program(name);
    return path.empty() ? "/usr/bin/" + name : path;
}

// Whether the system has the tool.
inline bool have_outside_tool(const std::string& name) { return !find_system_program(name).empty(); }

// How long one command line of a test may take on an idle machine (more on a loaded one).
constexpr int k_command_limit_ms = 180000;

// The shell command line run under its limit: timeout(1) ends the command and everything in
// its process group when the limit passes, and then answers 124.
inline std::string limited_command(const std::string& command, int limit_ms = k_command_limit_ms) {
    std::string quoted = "'";
    for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return "/usr/bin/timeout --kill-after=10 " + std::to_string(std::max(1, patient_ms(limit_ms) / 1000)) +
           " /bin/sh -c " + quoted;
}

// True, with a failure of the test that names the command, when a wait status of a
// limited_command says its limit passed.
inline bool command_timed_out(int status, const std::string& command, int limit_ms = k_command_limit_ms) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 124) return false;
    ADD_FAILURE() << "did not end within " << patient_ms(limit_ms) / 1000 << " s: " << command;
    return true;
}

}  // namespace vmk_test
