// C_INSTALLATION: where the system is installed, whether it is complete, and the stop of
// every running program of the system before an administrator tool changes its files.
// Read from the machine settings (Software\Morvane\Vellumark16: Directory,
// StartMenuGroup).
#pragma once

#include <cstdint>
#include <string>

inline constexpr char k_default_start_menu_group[] = "Vellumark Utilities";

class C_INSTALLATION {
public:
    C_INSTALLATION();
    virtual ~C_INSTALLATION() = default;

    // 1 when the Directory setting names a folder holding vmkopen, libvmkcore.so and
    // vmkagent; fills directory (whenever the setting is there) and, when installed,
    // vmkopen_version.
    int locate();

    // Stops the system's programs of this installation once per process (later calls and
    // calls on an incomplete installation do nothing): closes every volume (not awaited),
    // stops vmkwatch and vmkagent, closes the log-off monitor and waits until it has gone,
    // and stops vmkcardsrv when it is installed. Run as root through sudo or pkexec, the
    // programs run as the person who started the tool: their daemons are that person's,
    // and the log-off monitor is the one on the person's session bus.
    void stop_all_programs();

    // Closes every open volume as the stop of every program does (vmkopen " /unmap=all
    // /silent /go /sound=0", as the person under sudo or pkexec), waits for it, and answers
    // its exit code: 2 when files open on a drive refused the close. 0 on an incomplete
    // installation, where nothing is run. It starts no driver that is not running.
    int close_all_volumes();

    // vmkopen's file version: most significant 32 bits high; 0 without a version.
    uint64_t vmkopen_version = 0;
    std::string directory;  // at most 259 bytes
    std::string start_menu_group = k_default_start_menu_group;
    int installed = 0;
    int volumes_in_program_directory = 0;  // 1 when *.vmkv files lie in the directory
};

// Whether stop_all_programs has run in this process.
bool all_programs_stopped();

// Whether the driver has any volume open as a drive. Run as root through sudo or pkexec,
// the question goes to the person's own driver, asked by a child that has become them
// (the daemon refuses root).
bool volumes_are_open();
