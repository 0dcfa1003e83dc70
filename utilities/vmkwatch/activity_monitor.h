// What the activity monitor decides, apart from its windows: the idle tick, the lock
// action, lock requests, standby and drives that go away. Everything it asks of the
// drivers, the idle source and the other programs goes through hooks tests can replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/driver/driver_client.h"
#include "utilities/vmkwatch/watch_settings.h"

// vmkopen's command lines.
inline constexpr char VMKOPEN_CLOSE_ALL_SILENT[] = " /unmap=all /silent /force /go /sound=0 ";
inline constexpr char VMKOPEN_CLOSE_ALL[] = " /unmap=all /force /go ";

struct S_MONITOR_HOOKS {
    std::function<int()> open_volumes;        // -1: no driver
    std::function<uint32_t()> driver_idle;    // minutes
    std::function<uint32_t()> user_idle;      // minutes
    // Starts vmkopen with the command line; wait: until it ends.
    std::function<void(const char* command_line, bool wait)> start_vmkopen;
    std::function<bool()> suspended_dialog_open;
    std::function<void()> open_suspended_dialog;  // which locks the volumes
    // The open volume files, in the driver's drive order, and closing one by force.
    std::function<void(const std::function<void(const std::string& volume_file)>&)> each_volume_file;
    std::function<void(const std::string& volume_file)> close_volume_file;
    std::function<void()> refresh_suspended_dialog;
    // Someone can answer the Access Suspended dialog (there is a display to show it on).
    bool can_ask = true;
    // A line for the person or the log, about what the monitor did instead of what was asked.
    std::function<void(const char* text)> say;
};

// Said when a suspend finds no display: the volumes are closed instead.
inline constexpr char SUSPEND_WITHOUT_DISPLAY_TEXT[] =
    "no display to ask for the volume passwords again: the open volumes are closed instead of suspended";

// The hooks that reach the real drivers, idle source and programs; the dialog hooks are
// left empty for the window to fill.
S_MONITOR_HOOKS real_monitor_hooks();

class C_ACTIVITY_MONITOR {
public:
    explicit C_ACTIVITY_MONITOR(S_MONITOR_HOOKS hooks) : hooks_(std::move(hooks)) {}

    S_WATCH_SETTINGS settings;

    // Every 5 seconds.
    void tick();
    // WM_VMKMON_LOCKDOWN: wparam 1 suspends access, 0 acts as ForceUnmap says.
    void lockdown_request(uint64_t wparam);
    // The system is about to sleep. The action has run to its end on return.
    void system_sleeping();
    void lock_action(bool suspend, bool wait = false);
    // The drive folder of letter (A-Z) or a host drive mounted at folder went away: every
    // volume whose file lay on it is closed.
    void drive_letter_removed(char letter);
    void host_drive_removed(const std::string& mount_point);

private:
    bool any_open_volume() { return hooks_.open_volumes() > 0; }
    void close_volumes_under(const std::string& folder);

    S_MONITOR_HOOKS hooks_;
};

constexpr uint32_t MONITOR_TICK_MS = 5000;
