// vmkopen: opens a volume file on a drive letter, or closes open drives, from its sheet,
// from a command line, or silently with the exit code as the only answer.
#include <memory>
#include <string>

#include "engine/common/command_line.h"
#include "engine/driver/driver_client.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "platform/processes/launch_parameters.h"
#include "ui/ui_session.h"
#include "utilities/vmkopen/open_options.h"
#include "utilities/vmkopen/open_run.h"
#include "utilities/vmkopen/open_sheet.h"

int main(int argc, char** argv) {
    char handed[LAUNCH_BLOCK_SIZE] = {};
    std::string line;
    if (VMKRunCommandLineParameters(handed, sizeof handed)) {
        line = handed;
    } else if (const VOLUME_ERROR bad = join_command_line(argc, argv, &line)) {
        return exit_code_for_result(bad);
    }
    const unsigned long window = parse_window_handle(line);

    MakeSureDriverRunning();
    std::unique_ptr<C_DRIVER> driver(create_driver());
    if (!driver) return exit_code_for_result(VE_INIT_FAILURE);

    S_OPEN_OPTIONS options;
    settle_open_options(line, &options, default_settle_hooks());
    line.assign(line.size(), '\0');
    if (options.provider_cancelled) return 0;

    C_UI::silent(options.silent);
    set_prompts_silent(options.silent != 0);
    C_UI_SESSION session(argc, argv);

    VOLUME_ERROR result;
    if (!driver->present()) {
        result = driver->absent_result();
        if (!options.silent) prompter().message(error_descrip(result), OPEN_CAPTION, PROMPT_ICON::none);
    } else {
        SHEET_RUNNER sheet;
        if (session.interactive())
            sheet = [window](S_OPEN_OPTIONS& o, C_DRIVER& d) { return run_open_sheet(o, d, window); };
        result = run_open_request(options, *driver, sheet);
    }
    options.clear();
    return exit_code_for_result(result);
}
