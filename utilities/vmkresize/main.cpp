// vmkresize: shrinks or expands a volume file within the limits it was created with.
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/command_line.h"
#include "engine/devices/security_device.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "ui/common_ui.h"
#include "ui/out_of_memory_box.h"
#include "ui/ui_session.h"
#include "utilities/vmkresize/resize_job.h"
#include "utilities/vmkresize/resize_wizard.h"
#include "platform/processes/process_privacy.h"

namespace {

// start_program_line is handed this text. Its exit codes have to agree with resize_job.cpp:
// check_resize_size yields the "no size" result, resize_step the "no volume takes" one, and
// name_size_limit picks between the host's room and the volume's own limit.
constexpr char k_help[] =
    "Usage: vmkresize [/KEYWORD[=value]]...  Shrinks or expands a volume file.\n"
    "  /EXPANDVOLUME=file  the volume file\n"
    "  /PASSWORD=text      its password (others can see a command line while it runs); without a\n"
    "                      display it is asked for on the terminal, or one line is read from\n"
    "                      standard input when that is not a terminal\n"
    "  /SIZE=n[MB|GB]|MAX  the new size: kilobytes, megabytes, gigabytes (1.5GB), or the largest\n"
    "                      the volume can take\n"
    "  /QUICKEXPAND        reserve new space without writing random bytes into it\n"
    "  /SOUND=yes|no       play the result's sound\n"
    "  /SILENT             no window and no question; the exit code is the answer\n"
    "  /GO                 in the wizard: pass the first page at once; with the volume, its\n"
    "                      password and a size, open on the last page\n"
    "  /FINISH             close the wizard after a successful resize\n"
    "  /SHELL              do not remember the volume as the last one used\n"
    "Exit code: 0 success, 2 cancelled, else the result code (172 no size, 173 no room on the\n"
    "host drive, 174 a size no volume takes, 175 too small, 176 past the largest size the volume\n"
    "was made for, 192 the file system cannot be resized).\n";

// The number beside a keyword matches the one resize_job.cpp gives in k_flags or value_of, so a
// keyword added or changed there needs the same entry here. WINDOW is accepted although the help
// does not list it.
const std::vector<S_KNOWN_KEYWORD> k_keywords = {
    {"EXPANDVOLUME", 1}, {"PASSWORD", 1}, {"SIZE", 1},  {"QUICKEXPAND", 1}, {"SOUND", 5},
    {"SILENT", 6},       {"GO", 2},       {"FINISH", 6}, {"SHELL", 5},      {"WINDOW", 6},
};

}  // namespace

int main(int argc, char** argv) {
    keep_secrets_private();
    std::string line;
    // A result of 0 or more ends the program with that exit code; a negative one means there is a
    // job to run.
    if (const int end = start_program_line(argc, argv, "vmkresize", k_help, &line, {"PASSWORD"}); end >= 0)
        return end;
    const unsigned long window = caller_window_of(line);
    name_unknown_keywords(RESIZE_PROGRAM, line, k_keywords, {"PASSWORD"});

    S_RESIZE_JOB job;
    parse_resize_job(line, &job);
    // The line may hold the password, so it is overwritten once its last reader, parse_resize_job,
    // has copied what it needs.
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
    // The size is checked before the password is asked for, so a bad size costs the user no
    // question. The null owner marks a run without a window.
    if (job.unattended() || !session.interactive()) {
        result = check_resize_size(job, false);
        if (result == VE_SUCCESS) result = ask_missing_resize_password(job);
        if (result == VE_SUCCESS) result = resize_step(job, nullptr);
        if (result != VE_SUCCESS && !job.failure_text.empty())
            std::fprintf(stderr, "%s: %s (%d)\n", RESIZE_PROGRAM, job.failure_text.c_str(), result);
        else
            report_failure(RESIZE_PROGRAM, static_cast<VOLUME_ERROR>(result), job.volume_file);
    } else {
        create_fonts();
        result = run_resize_wizard(job, window);
        delete_fonts();
    }
    // Called here because job is declared before session, so its destructor would run only after
    // the session is gone. That later second clear() finds nothing left to release.
    job.clear();
    return exit_code_for_result(static_cast<VOLUME_ERROR>(result));
}
