// A bus daemon of the test's own, ended with the test. It serves no service folders at all:
// a service an installed system registered for every user or for the person must never be
// started by a call a test makes on it.
//
//   vmk_test::PrivateBus bus;
//   ASSERT_TRUE(bus.running()) << bus.why();
//   ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tests/outside_tool.h"

namespace vmk_test {

class PrivateBus {
public:
    PrivateBus() {
        char folder[] = "/tmp/vmk-private-bus-XXXXXX";
        if (!::mkdtemp(folder)) {
            why_ = "no folder for the bus's configuration";
            return;
        }
        folder_ = folder;
        const std::string config = folder_ + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <type>session</type>\n"
                                 "  <keep_umask/>\n"
                                 "  <listen>unix:tmpdir=/tmp</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        const std::string command =
            outside_tool("dbus-daemon") + " --config-file='" + config + "' --fork --print-address=1 --print-pid=1";
        FILE* p = ::popen(limited_command(command, 60000).c_str(), "r");
        if (!p) {
            why_ = "dbus-daemon could not be run";
            return;
        }
        char line[512];
        if (std::fgets(line, sizeof line, p)) address_ = std::string(line).substr(0, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
        const int status = ::pclose(p);
        if (command_timed_out(status, command, 60000) || address_.empty() || pid_ <= 0) {
            why_ = "dbus-daemon did not start a bus: " + command;
            address_.clear();
        }
    }
    ~PrivateBus() {
        end();
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return !address_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    // Ends the bus now (it is the test's own: started above, forked away from the test).
    void end() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        pid_ = -1;
    }

private:
    std::string folder_, address_, why_;
    pid_t pid_ = -1;
};

}  // namespace vmk_test
