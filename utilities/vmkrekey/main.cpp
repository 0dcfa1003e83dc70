// vmkrekey: changes the password of a volume file, from its sheet, or at once without a
// window when the line gives the volume and both passwords (or SILENT).
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/command_line.h"
#include "engine/devices/security_device.h"
#include "engine/keys/dictionary.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/file_names.h"
#include "ui/admin/admin_property_sheet.h"
#include "ui/common_ui.h"
#include "ui/out_of_memory_box.h"
#include "ui/ui_session.h"
#include "utilities/vmkrekey/rekey_job.h"
#include "utilities/vmkrekey/rekey_sheet.h"
#include "platform/processes/process_privacy.h"

namespace {

// The keywords named here have to match k_keywords below.
constexpr char k_help[] =
    "Usage: vmkrekey [/KEYWORD[=value]]...  Changes the password of a volume file.\n"
    "  /CHANGEPASSWORD=file  the volume file\n"
    "  /PASSWORD=text        its present password (others can see a command line while it runs)\n"
    "  /NEWPASSWORD=text     the new password; without a display a password the line leaves out\n"
    "                        is asked for on the terminal (the new one twice), or read as one line\n"
    "                        each from standard input when that is not a terminal\n"
    "  /SOUND=yes|no         play the result's sound\n"
    "  /SILENT               no window and no question; the exit code is the answer\n"
    "  /GO                   with the volume and both passwords: change at once without a window;\n"
    "                        in the sheet: finish at once when everything is filled in\n"
    "  /SHELL                do not remember the volume as the last one used\n"
    "Exit code: 0 success, 2 cancelled, 4 the new password breaks the password profile,\n"
    "else the result code.\n";

// name_unknown_keywords holds the line against this list. WINDOW belongs here although the help
// leaves it out: vmkopen adds it when it starts this program.
const std::vector<S_KNOWN_KEYWORD> k_keywords = {
    {"CHANGEPASSWORD", 1}, {"PASSWORD", 1}, {"NEWPASSWORD", 1}, {"SOUND", 5},
    {"SILENT", 6},         {"GO", 2},       {"SHELL", 5},       {"WINDOW", 6},
};

}  // namespace

int main(int argc, char** argv) {
    // Comes first, before any password is read from the line or the terminal.
    keep_secrets_private();
    std::string line;
    // Zero or more means the run is already over and is the exit code; a negative value means
    // carry on with the line.
    if (const int end = start_program_line(argc, argv, "vmkrekey", k_help, &line, {"PASSWORD", "NEWPASSWORD"}); end >= 0)
        return end;
    // The window and the keyword check need the text of the line, so both come before it is wiped.
    const unsigned long window = caller_window_of(line);
    name_unknown_keywords(REKEY_PROGRAM, line, k_keywords, {"PASSWORD", "NEWPASSWORD"});

    S_REKEY_JOB job;
    parse_rekey_job(line, &job);
    // The line can hold both passwords in plain text. The job has its values by now, and nothing
    // after this may read the line.
    OPENSSL_cleanse(line.data(), line.size());
    {
        C_DEVICE_HOLDER holder;
        job.device = holder.device();
    }

    C_UI::silent(job.silent);
    set_prompts_silent(job.silent != 0);
    C_UI_SESSION session(argc, argv);
    if (session.interactive()) install_out_of_memory_box();

    int result;
    // Without a display the job takes this path even when it is incomplete, since no sheet could
    // ask for the rest.
    if (job.unattended() || !session.interactive()) {
        result = ask_missing_rekey_passwords(job);
        // Runs only when the passwords are complete; otherwise the result of asking, such as a
        // cancel, is the one reported.
        if (result == VE_SUCCESS) result = rekey_change_step(job, nullptr);
        // This result gets its own text here and does not go through report_failure.
        if (result == REKEY_PROFILE_REFUSED)
            std::fputs("vmkrekey: the new password does not meet the password profile (4)\n", stderr);
        else
            report_failure(REKEY_PROGRAM, static_cast<VOLUME_ERROR>(result), job.volume_file);
    } else {
        // Dictionary and fonts are loaded just for the sheet and released in reverse order after
        // it.
        InitDictionary(program_directory().c_str());
        create_fonts();
        // The sheet asks and tells: nothing of it is silent.
        C_UI::silent(0);
        // Has to be set before the sheet runs, as the sheet may call for it.
        set_admin_sheet_runner([](QWidget* owner, const std::string& volume_file) {
            return AdminPropertySheet(owner, volume_file.c_str());
        });
        result = run_rekey_sheet(job, window);
        delete_fonts();
        UnInitDictionary();
    }
    // Both paths end here, so the job's passwords are cleared whatever the result.
    job.clear();
    return exit_code_for_result(static_cast<VOLUME_ERROR>(result));
}
