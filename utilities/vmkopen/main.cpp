// vmkopen: opens a volume file on a drive letter, or closes open drives, from its sheet,
// from a command line, or silently with the exit code as the only answer.
#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/command_line.h"
#include "engine/driver/driver_client.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "ui/out_of_memory_box.h"
#include "ui/ui_session.h"
#include "utilities/vmkopen/open_options.h"
#include "utilities/vmkopen/open_run.h"
#include "utilities/vmkopen/open_sheet.h"
#include "utilities/vmkopen/open_step.h"
#include "platform/processes/process_privacy.h"

namespace {

constexpr char k_help[] =
    "Usage: vmkopen [/KEYWORD[=value]]...  Opens a volume file on a drive folder, or closes drives.\n"
    "  /MAP=file          the volume file to open (without a value: the sheet picks one)\n"
    "  /UNMAP=what        close a drive: a letter, a volume file, or ALL\n"
    "  /DRIVE=letter      the drive letter to open the volume on (D to Z)\n"
    "  /PASSWORD=text     the volume's password (others can see a command line while it runs);\n"
    "                     without it the password is asked for on the terminal, or one line is\n"
    "                     read from standard input when that is not a terminal\n"
    "  /READONLY=yes|no   open the volume read-only\n"
    "  /REMOVABLE=yes|no  open the drive as a removable one\n"
    "  /FORCE             close even with files open on the drive\n"
    "  /EXPLORE=yes|no    show the new drive in the file browser (without a display: say on\n"
    "                     standard output where its folder is)\n"
    "  /SOUND=yes|no      play the result's sound\n"
    "  /SILENT            no window and no question; the exit code is the answer\n"
    "  /GO                act at once on what the line gives\n"
    "  /SHELL             started for a volume file from the file browser\n"
    "  /USEPASSWORDDLL    ask the password-provider library for the password\n"
    "Exit code: 0 success, 2 cancelled, else the result code.\n";

const std::vector<S_KNOWN_KEYWORD> k_keywords = {
    {"SOUND", 5},     {"SILENT", 6},         {"GO", 2},       {"SHELL", 5},      {"READONLY", 8},
    {"REMOVABLE", 9}, {"USEPASSWORDDLL", 14}, {"EXPLORE", 7},  {"UNMAP", 1},      {"FORCE", 5},
    {"MAP", 1},       {"PASSWORD", 1},        {"DRIVE", 1},    {"WINDOW", 6},
};

// Every failure ends with one line on standard error; a close refused for open files
// says so, since its code only says "cancelled".
VOLUME_ERROR finish_run(VOLUME_ERROR result, const S_OPEN_OPTIONS& options) {
    if (result == VE_CANCELLED && close_refused_for_open_files())
        std::fprintf(stderr,
                     "vmkopen: files or folders are open on the drive, so nothing was closed; close them, or "
                     "add /force to close anyway (%d)\n",
                     static_cast<int>(result));
    else if (result == VE_CANNOT_OPEN_VOLUME && !last_mount_note().empty())
        std::fprintf(stderr, "vmkopen: %s (%d)\n", last_mount_note().c_str(), static_cast<int>(result));
    else if (result != VE_SUCCESS && failure_text(options, result) != error_descrip(result))
        std::fprintf(stderr, "vmkopen: %s (%d)\n", text_on_one_line(failure_text(options, result)).c_str(),
                     static_cast<int>(result));
    else
        report_failure("vmkopen", result, options.has_volume() ? *options.volume_file : std::string());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    keep_secrets_private();
    std::string line;
    if (const int end = start_program_line(argc, argv, "vmkopen", k_help, &line, {"PASSWORD"}); end >= 0)
        return end;
    const unsigned long window = caller_window_of(line);

    const int unknown = name_unknown_keywords("vmkopen", line, k_keywords, {"PASSWORD"});
    S_OPEN_OPTIONS options;
    const S_SETTLE_HOOKS hooks = default_settle_hooks();
    settle_open_options(line, &options, hooks);
    OPENSSL_cleanse(line.data(), line.size());
    if (options.provider_cancelled) return 0;
    if (const std::string note = unusable_drive_note(options); !note.empty())
        std::fprintf(stderr, "vmkopen: %s\n", note.c_str());

    C_UI::silent(options.silent);
    set_prompts_silent(options.silent != 0);
    C_UI_SESSION session(argc, argv);
    if (session.interactive()) install_out_of_memory_box();

    // Without /MAP or /UNMAP a run that shows no sheet would open the volume used last. A
    // line with a keyword we do not know ("/close=E") did not ask for that: it changes
    // nothing.
    if (unknown > 0 && !options.command_given && (!session.interactive() || worker_suffices(options))) {
        std::fprintf(stderr, "vmkopen: neither /MAP nor /UNMAP was understood, so nothing was opened or closed (%d)\n",
                     static_cast<int>(VE_BAD_PARAMETER));
        return exit_code_for_result(VE_BAD_PARAMETER);
    }

    // A run that fails on its arguments alone ends before the driver is started for it.
    if (!session.interactive() || worker_suffices(options)) {
        if (const VOLUME_ERROR bad = argument_failure(options)) {
            if (!options.silent) prompter().failure(bad, error_descrip(bad), OPEN_CAPTION, PROMPT_ICON::none);
            return exit_code_for_result(finish_run(bad, options));
        }
    }

    // A close needs no driver that is not running: nothing can be open on it, and one
    // started only to be asked would outlive the run (the stop of every program before an
    // uninstall would leave it running from the removed folder). One that died with drives
    // linked is started, as its start clears them.
    std::unique_ptr<C_DRIVER> driver;
    if (!options.open_mode && driver_holds_nothing()) {
        driver = std::make_unique<C_IDLE_DRIVER>();
    } else {
        MakeSureDriverRunning();
        driver.reset(create_driver());
    }
    if (!driver) return exit_code_for_result(finish_run(VE_INIT_FAILURE, options));

    // The letter is chosen again now that the driver is up: a daemon that started for this
    // run has cleared the drives a dead run of it left, and their letters are free again.
    if (driver->present() && options.open_mode) choose_open_drive(&options, hooks);

    VOLUME_ERROR result;
    if (!driver->present()) {
        result = driver->absent_result();
        if (!options.silent) prompter().failure(result, error_descrip(result), OPEN_CAPTION, PROMPT_ICON::none);
    } else {
        SHEET_RUNNER sheet;
        if (session.interactive())
            sheet = [window](S_OPEN_OPTIONS& o, C_DRIVER& d) { return run_open_sheet(o, d, window); };
        result = run_open_request(options, *driver, sheet);
    }
    finish_run(result, options);
    options.clear();
    return exit_code_for_result(result);
}
