#include "utilities/vmkopen/open_step.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/driver/driver_client.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "engine/common/settings.h"
#include "engine/prompts/user_interface.h"
#include "platform/desktop/browser.h"
#include "platform/desktop/display.h"
#include "platform/files/file_names.h"
#include "platform/processes/open_files.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"
#include "ui/common_ui.h"

const char OPEN_CHECK_WARNING[] =
    "WARNING:\r\rVellumark has detected the that newly-opened drive letter may not be fully\raccessible. This "
    "message does not relate to your data. It relates only to attempting to\rdynamically associate the Vellumark "
    "file with a drive folder. After performing\rthe open operation, a simple test was performed to ensure "
    "that the new drive letter\rwas available and functional; and this test failed.\r\rThe most likely reason for "
    "this problem is a compatibility conflict between Vellumark\rand some other software on your PC. Please contact "
    "our support department to\rlearn how to identify and resolve any potential conflicts relating to this warning.";

namespace {

bool g_explored = false;
bool g_refused_for_open_files = false;

}  // namespace

bool explore_drive(char letter) {
    if (g_explored) return false;
    g_explored = true;
    const std::string folder = drive_folder(letter);
    if (folder.empty()) return false;
    // No file browser can show anything where no display answers: the person is told
    // where the files are instead, and nothing is started that would only fail.
    if (!display_available()) {
        std::printf("%s\n", where_drive_is(letter, folder).c_str());
        std::fflush(stdout);
        return true;
    }
    return launch_browser(nullptr, folder.c_str()) == 0;
}

void wait_for_drive(const S_OPEN_OPTIONS& options, int ticks) {
    const char letter = options.drive_letter();
    // A drive without a folder gets none by waiting.
    if (letter && !decrypted_disk_without_folder(letter).empty()) return;
    for (; ticks > 0; --ticks) {
        if (letter && drive_letter_exists(letter - 'A')) break;
        wait_with_messages(100, -1);
    }
    if (options.explore && !options.silent && letter) explore_drive(letter);
}

void play_result_sound(const S_OPEN_OPTIONS& options, bool success) {
    if (!options.sound) return;
    const char* name =
        options.open_mode ? (success ? "VMKMS.WAV" : "VMKMF.WAV") : (success ? "VMKUS.WAV" : "VMKUF.WAV");
    play_file(program_directory(), name);
}

namespace {

// The volume of a drive, as the answers about its scripts name it: its file.
std::string volume_of_drive(C_DRIVER& driver, char letter) {
    char file[500] = {};
    if (driver.get_volume_file(file, sizeof file, letter) != VE_SUCCESS || !file[0]) return {};
    return canonical_file_name(file);
}

// The programs that keep the drives of this close: those holding files there for writing.
// open_letters: the open drives, when a close of all has listed them already.
std::vector<std::string> programs_holding(const S_OPEN_OPTIONS& o, C_DRIVER& driver, const std::string& open_letters) {
    std::string letters;
    if (o.has_drive() && !is_all_drives(*o.drive)) {
        letters = std::string(1, o.drive_letter());
    } else if (o.has_drive()) {
        letters = open_letters;
    } else {
        char open[32] = {};
        if (driver.list_drives(open, sizeof open) != VE_SUCCESS) return {};
        const std::string volume = canonical_file_name(*o.volume_file);
        for (const char* l = open; *l; ++l)
            if (volume_of_drive(driver, *l) == volume) letters += *l;
    }
    std::vector<std::string> programs;
    for (const char letter : letters)
        for (std::string& name : programs_writing_on_mount(drive_folder(letter)))
            if (std::find(programs.begin(), programs.end(), name) == programs.end())
                programs.push_back(std::move(name));
    return programs;
}

VOLUME_ERROR open_volume(S_OPEN_OPTIONS& o, C_DRIVER& driver, void* owner, int* grace_days) {
    std::string description, serial;
    if (o.has_volume()) {
        C_HEADER header;
        if (header.open(o.volume_file->c_str(), 1) == VE_SUCCESS) {
            description = header.description().substr(0, 255);
            char text[50] = {};
            header.GetSerialNumberString(text, sizeof text);
            serial = text;
        }
    }
    // Another client may take the letter first: the volume then goes to the next free one,
    // as it would have had that letter been taken already when the drive was chosen.
    driver.let_letter_move(true);
    const VOLUME_ERROR result = driver.mount(o.drive_letter(), o.has_volume() ? o.volume_file->c_str() : "",
                                             o.password ? o.password->c_str() : nullptr, o.read_only, o.removable,
                                             grace_days, o.attempt++, o.silent);
    if (result != VE_SUCCESS) return result;
    if (const char used = driver.mounted_letter(); used && used != o.drive_letter())
        o.drive = std::string(1, used) + ":";
    const char letter = o.drive_letter();
    // A run tells where the volume went when that is not where it was asked to go: the
    // person, or the script that started it, must not look for its files in another
    // volume's drive. The sheet shows the letter it used itself.
    if (!owner)
        if (const std::string note = moved_drive_note(o, drive_folder(letter)); !note.empty()) {
            std::fprintf(stderr, "vmkopen: %s\n", note.c_str());
            if (o.silent) std::printf("%s\n", note.c_str());
            std::fflush(stdout);
        }
    // No drive folder serves a disk without a file system: where its decrypted disk is
    // is what the person needs, to make one or to repair it.
    const std::string disk = decrypted_disk_without_folder(letter);
    if (!disk.empty()) {
        std::printf("Decrypted disk: %s\n", disk.c_str());
        std::fflush(stdout);
    }
    if (!o.shell) write_defaults(o.volume_file->c_str(), description.c_str(), o.drive->c_str(), serial.c_str());
    SetVolumeStickyDriveLetter(serial.c_str(), letter - 'A');
    run_drive_script(letter, OPEN_SCRIPT, canonical_file_name(*o.volume_file));
    return VE_SUCCESS;
}

VOLUME_ERROR close_volume(S_OPEN_OPTIONS& o, C_DRIVER& driver) {
    g_refused_for_open_files = false;
    int force = o.force;
    bool first_pass = true;
    std::string open_letters;
    for (;;) {
        VOLUME_ERROR result;
        if (o.has_drive() && !is_all_drives(*o.drive)) {
            run_drive_script(o.drive_letter(), CLOSE_SCRIPT, volume_of_drive(driver, o.drive_letter()));
            result = driver.unmount_drive(o.drive_letter(), force);
        } else if (o.has_drive()) {
            if (first_pass) {
                char letters[32] = {};
                if (driver.list_drives(letters, sizeof letters) == VE_SUCCESS) {
                    open_letters = letters;
                    for (const char* l = letters; *l; ++l)
                        run_drive_script(*l, CLOSE_SCRIPT, volume_of_drive(driver, *l));
                }
            }
            result = driver.unmount_drive('*', force);
        } else if (o.has_volume()) {
            result = driver.unmount_file(o.volume_file->c_str(), force);
        } else {
            result = VE_TARGET_DRIVE_MISSING;
        }
        first_pass = false;
        if (result != VE_FILES_OPEN || force) return result;
        // Silent runs answer No: nothing is closed under someone's open files unasked.
        const std::string question = files_open_question(programs_holding(o, driver, open_letters));
        if (prompter().question_with_default(question, "Vellumark", PROMPT_ICON::question, ANSWER_NO) != ANSWER_YES) {
            g_refused_for_open_files = true;
            return VE_CANCELLED;
        }
        force = 1;
    }
}

}  // namespace

bool close_refused_for_open_files() { return g_refused_for_open_files; }

std::string failure_text(const S_OPEN_OPTIONS& o, VOLUME_ERROR result) {
    // A close finds nothing on the drive: the driver's code says the drive is not one of
    // its own, and the person needs to hear that nothing is open there.
    if (!o.open_mode && result == VE_NOT_VELLUMARK_DRIVE && o.has_drive()) {
        const std::string where = is_all_drives(*o.drive)
                                      ? "No volume is open."
                                      : "No volume is open on drive " + std::string(1, o.drive_letter()) + ":.";
        return std::string(error_descrip(VE_NOT_OPEN)) + " " + where;
    }
    return error_descrip(result);
}

std::string files_open_question(const std::vector<std::string>& programs) {
    if (programs.empty()) return FILES_OPEN_QUESTION;
    constexpr size_t k_named = 8;
    std::string list;
    for (size_t i = 0; i < programs.size() && i < k_named; ++i) list += (i ? ", " : "") + programs[i];
    if (programs.size() > k_named) list += " and " + std::to_string(programs.size() - k_named) + " more";
    return std::string("There are files or folders open on the Vellumark drive.\r") +
           (programs.size() == 1 ? "Program" : "Programs") + " using them: " + list +
           ".\rDo you wish to close anyway?";
}

VOLUME_ERROR open_close_step(S_OPEN_OPTIONS& o, C_DRIVER& driver, void* owner) {
    C_UI::set(nullptr, owner, OPEN_CAPTION);
    C_UI::silent(o.silent);
    int grace_days = 0;
    const VOLUME_ERROR result = o.open_mode ? open_volume(o, driver, owner, &grace_days) : close_volume(o, driver);
    C_UI::clear();

    if (result != VE_SUCCESS) {
        if (result == VE_CANCELLED || o.silent) return result;
        play_result_sound(o, false);
        if (result == VE_CANNOT_OPEN_VOLUME)
            prompter().failure(result, OPEN_CHECK_WARNING, OPEN_CAPTION, PROMPT_ICON::warning);
        else
            prompter().failure(result, failure_text(o, result), OPEN_CAPTION, PROMPT_ICON::warning);
        return result;
    }
    if (o.silent) return VE_SUCCESS;
    play_result_sound(o, true);
    if (grace_days) {
        char text[256];
        std::snprintf(text, sizeof text, error_descrip(VE_PASSWORD_EXPIRED_GRACE), grace_days,
                      grace_days == 1 ? "" : "s");
        prompter().message(text, OPEN_CAPTION, PROMPT_ICON::none);
    }
    return VE_SUCCESS;
}
