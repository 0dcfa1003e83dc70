/*
 * Decides when the open volumes are locked and in which way, and closes those whose file lay on a
 * drive that went away. The idle tick, a lockdown request and the standby signal each check that a
 * volume is open and then meet in lock_action, which either starts vmkopen to close everything or
 * opens the suspended dialog. Removed drives take a separate path that picks single volumes by the
 * path of their file. The class has no timer or thread of its own, so its owner must call in.
 */
#include "utilities/vmkwatch/activity_monitor.h"

#include <memory>
#include <vector>

#include "engine/driver/driver_client.h"
#include "platform/desktop/user_idle.h"
#include "platform/files/file_names.h"
#include "platform/processes/program_runner.h"
#include "utilities/vmkwatch/volume_lock.h"

S_MONITOR_HOOKS real_monitor_hooks() {
    S_MONITOR_HOOKS h;
    h.open_volumes = count_open_volumes;
    h.driver_idle = driver_idle_minutes;
    h.user_idle = key_mouse_idle_minutes;
    h.start_vmkopen = [](const char* command_line, bool wait) {
        run_program("VMKOPEN.EXE", command_line, wait, nullptr);
    };
    h.each_volume_file = [](const std::function<void(const std::string&)>& visit) {
        std::unique_ptr<C_DRIVER> driver(create_driver());
        if (!driver || !driver->present()) return;
        char letters[32] = {};
        if (driver->list_drives(letters, sizeof letters) != VE_SUCCESS) return;
        // The walk ends at the string's terminator. A drive whose file cannot be read, or comes
        // back empty, is passed over without ending the walk.
        for (const char* l = letters; *l; ++l) {
            char file[4096] = {};
            if (driver->get_volume_file(file, sizeof file, *l) == VE_SUCCESS && *file) visit(file);
        }
    };
    h.close_volume_file = [](const std::string& file) {
        std::unique_ptr<C_DRIVER> driver(create_driver());
        if (driver && driver->present()) driver->unmount_file(file.c_str(), 1);
    };
    return h;
}

void C_ACTIVITY_MONITOR::tick() {
    if (!settings.lock_on_idle) return;
    // Both counters must reach the limit. With idle_time 15, a user idle for 20 minutes and a
    // driver idle for 3, nothing is locked, so a long copy on an open volume is not cut off.
    if (hooks_.user_idle() < settings.idle_time || hooks_.driver_idle() < settings.idle_time) return;
    if (any_open_volume()) lock_action(false);
}

void C_ACTIVITY_MONITOR::lockdown_request(uint64_t wparam) {
    if (any_open_volume()) lock_action(wparam == 1);
}

void C_ACTIVITY_MONITOR::system_sleeping() {
    if (settings.lock_on_power && any_open_volume()) lock_action(false, true);
}

void C_ACTIVITY_MONITOR::lock_action(bool suspend, bool wait) {
    if (!suspend && settings.force_unmap) {
        // The next tick repeats this while volumes stay open.
        hooks_.start_vmkopen(VMKOPEN_CLOSE_ALL_SILENT, wait);
        return;
    }
    if (hooks_.suspended_dialog_open()) return;
    if (!hooks_.can_ask) {
        // Locked volumes with no one to give their passwords back could only be closed by
        // force later; closed now, they open again with their passwords.
        if (hooks_.say) hooks_.say(SUSPEND_WITHOUT_DISPLAY_TEXT);
        hooks_.start_vmkopen(VMKOPEN_CLOSE_ALL_SILENT, wait);
        return;
    }
    hooks_.open_suspended_dialog();
}

void C_ACTIVITY_MONITOR::close_volumes_under(const std::string& folder) {
    if (folder.empty()) return;
    // The closing slash keeps the match to whole folder names: "/media/a" takes "/media/a/x.vol"
    // but not "/media/ab/x.vol".
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    // Collected first: closing changes the list being walked.
    std::vector<std::string> doomed;
    hooks_.each_volume_file([&](const std::string& file) {
        if (file.compare(0, prefix.size(), prefix) == 0) doomed.push_back(file);
    });
    for (const std::string& file : doomed) hooks_.close_volume_file(file);
    if (hooks_.refresh_suspended_dialog) hooks_.refresh_suspended_dialog();
}

void C_ACTIVITY_MONITOR::drive_letter_removed(char letter) {
    // Drive folders are looked up by capital letter, so 'e' becomes 'E'; anything outside A to Z
    // closes nothing.
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return;
    close_volumes_under(drives_root() + "/" + letter);
}

void C_ACTIVITY_MONITOR::host_drive_removed(const std::string& mount_point) { close_volumes_under(mount_point); }
