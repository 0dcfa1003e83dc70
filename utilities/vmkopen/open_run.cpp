#include "utilities/vmkopen/open_run.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "engine/driver/driver_client.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "engine/common/settings.h"
#include "platform/desktop/browser.h"
#include "platform/files/file_names.h"
#include "platform/processes/program_runner.h"
#include "platform/desktop/shortcuts.h"
#include "utilities/vmkopen/open_step.h"

namespace {

// One word of a command line as split_command_line reads it back: in double quotes, with
// a quote mark and the backslashes before it escaped.
std::string quoted_word(const std::string& text) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            out.append(backslashes + 1, '\\');  // the ones already written, doubled, and one for the mark
            backslashes = 0;
            out += c;
            continue;
        } else {
            backslashes = 0;
        }
        out += c;
    }
    out.append(backslashes, '\\');
    return out + "\"";
}

}  // namespace

VOLUME_ERROR C_IDLE_DRIVER::list_drives(char* buffer, size_t size) {
    if (buffer && size) *buffer = '\0';
    return VE_SUCCESS;
}

bool worker_suffices(const S_OPEN_OPTIONS& o) {
    if (o.silent) return true;
    if (!o.go) return false;
    return o.open_mode ? (o.has_drive() && o.has_volume()) : (o.has_drive() || o.has_volume());
}

VOLUME_ERROR volume_file_failure(const S_OPEN_OPTIONS& o) {
    if (!o.has_volume()) return VE_FILENAME_MISSING;
    C_HEADER header;
    VOLUME_ERROR result = header.open(o.volume_file->c_str(), 1);
    // A damaged header may have a good shadow copy: an open for writing offers to put it
    // back (a run that cannot ask a person answers No), and the file is looked at again.
    if (result == VE_DAMAGED && !o.silent && !o.read_only) {
        {
            C_HEADER writable;
            writable.open(o.volume_file->c_str(), 0);
        }
        C_HEADER again;
        result = again.open(o.volume_file->c_str(), 1);
    }
    std::error_code ec;
    if (result != VE_SUCCESS && !std::filesystem::exists(*o.volume_file, ec)) return result;
    switch (result) {
        // The file itself is wrong. Sharing and access faults are left to the driver's
        // path, which knows whether the volume is open already.
        case VE_FILENAME_MISSING:
        case VE_FILENAME_BAD:
        case VE_FILE_NOT_FOUND:
        case VE_NOT_A_VOLUME:
        case VE_INCOMPATIBLE_VERSION:
        case VE_UNSUPPORTED_ENCRYPTION:
        case VE_DAMAGED: return result;
        default: return VE_SUCCESS;
    }
}

VOLUME_ERROR argument_failure(const S_OPEN_OPTIONS& o) {
    if (!o.open_mode) return o.has_drive() || o.has_volume() ? VE_SUCCESS : VE_TARGET_DRIVE_MISSING;
    const char letter = o.drive_letter();
    if (letter < 'A' || letter > 'Z') return VE_NOT_VELLUMARK_DRIVE;
    if (const VOLUME_ERROR bad = volume_file_failure(o)) return bad;
    // A volume that is open already is only shown (117) before any password is asked for,
    // which needs the running driver to tell.
    if (o.silent && !o.password && !(o.map_value_given && o.explore && IsVKDriverRunning())) return VE_PASSWORD_MISSING;
    return VE_SUCCESS;
}

VOLUME_ERROR run_worker(S_OPEN_OPTIONS& o, C_DRIVER& driver) {
    VOLUME_ERROR result = VE_SUCCESS;
    // Another run asks for the password again; a password given on the line would only be
    // tried again as it is, with the failure's sound and message once more.
    const int runs = o.password ? 1 : WORKER_RUNS;
    for (int run = 0; run < runs; ++run) {
        result = open_close_step(o, driver, nullptr);
        if (result != VE_WRONG_PASSWORD) break;
    }
    if (result == VE_SUCCESS && o.open_mode) wait_for_drive(o, DRIVE_WAIT_TICKS);
    return result;
}

VOLUME_ERROR run_open_request(S_OPEN_OPTIONS& o, C_DRIVER& driver, const SHEET_RUNNER& sheet) {
    if (o.map_value_given && o.has_volume() && o.open_mode && o.explore) {
        char letter = 0;
        if (driver.find_drive(&letter, o.volume_file->c_str()) == VE_SUCCESS && letter) {
            // A silent run shows no window, the file browser's neither.
            if (!o.silent) explore_drive(letter);
            return VE_ALREADY_OPEN;
        }
    }
    if (o.has_volume() && o.open_mode && o.shell) {
        C_HEADER header;
        if (const VOLUME_ERROR result = header.open(o.volume_file->c_str(), 1)) {
            if (!o.silent) prompter().failure(result, error_descrip(result), OPEN_CAPTION, PROMPT_ICON::none);
            return result;
        }
    }
    if (!sheet || worker_suffices(o)) {
        const VOLUME_ERROR result = run_worker(o, driver);
        if (result == VE_SUCCESS || result == VE_CANCELLED || o.silent || !sheet) return result;
        o.go = 0;
        return sheet(o, driver);
    }
    // The sheet lists the volumes of the file's folder: a file named on the line that cannot
    // be used is said so first, so that another one is not quietly offered in its place.
    if (o.open_mode && o.map_value_given)
        if (const VOLUME_ERROR bad = volume_file_failure(o))
            prompter().message(error_descrip(bad), OPEN_CAPTION, PROMPT_ICON::warning);
    return sheet(o, driver);
}

int create_open_shortcut(const std::string& volume_file, const std::string& drive, int read_only) {
    C_HEADER header;
    if (header.open(volume_file.c_str(), 1) != VE_SUCCESS) return -1;
    std::string name = header.description().substr(0, 259);
    if (name.size() < 2) {
        name = volume_file.substr(volume_file.find_last_of('/') + 1);
        if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    }
    const std::string folder = program_directory();
    const std::string target = folder + "/vmkopen";
    const std::string arguments = quoted_word("/map=" + volume_file) +
                                  " /drive=" + std::string(1, drive.empty() ? 'C' : drive[0]) +
                                  " /readonly=" + (read_only ? "yes" : "no") + " /go";
    // The description comes from the volume file; the desktop routine keeps it a file
    // name, so it cannot lead the shortcut out of the desktop folder.
    return create_desktop_shortcut(name.c_str(), target.c_str(), folder.c_str(), arguments.c_str()) ? 0 : -1;
}

std::string change_password_line(const std::string& volume_file, unsigned long window) {
    // Quoted: a path with a blank would otherwise reach the program cut in two.
    std::string line = quoted_word(program_directory() + "/VMKREKEY.EXE");
    if (!volume_file.empty()) line += " " + quoted_word("/change=" + volume_file);
    return line + " /window=" + std::to_string(window);
}

int start_change_password(const std::string& volume_file, unsigned long window) {
    return run_program(nullptr, change_password_line(volume_file, window).c_str(), false, nullptr);
}
