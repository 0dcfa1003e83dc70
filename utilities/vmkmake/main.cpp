// vmkmake: creates a new volume file through its wizard, or with SILENT as one unattended
// step whose exit code is the only answer.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "engine/common/command_line.h"
#include "engine/keys/dictionary.h"
#include "engine/driver/driver_client.h"
#include "engine/prompts/password_provider.h"
#include "engine/prompts/prompter.h"
#include "engine/keys/random_pool.h"
#include "engine/devices/security_device.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/file_names.h"
#include "platform/processes/launch_parameters.h"
#include "ui/common_ui.h"
#include "ui/ui_session.h"
#include "utilities/vmkmake/make_entropy.h"
#include "utilities/vmkmake/make_options.h"
#include "utilities/vmkmake/make_step.h"
#include "utilities/vmkmake/make_wizard.h"

int main(int argc, char** argv) {
    char handed[LAUNCH_BLOCK_SIZE] = {};
    std::string line;
    if (VMKRunCommandLineParameters(handed, sizeof handed)) {
        line = handed;
        OPENSSL_cleanse(handed, sizeof handed);
    } else if (const VOLUME_ERROR bad = join_command_line(argc, argv, &line)) {
        return exit_code_for_result(bad);
    }
    const unsigned long window = window_handle_of(line);

    begin_random_data_collection();
    submit_start_entropy();

    VOLUME_ERROR result = VE_CANCELLED;
    {
        S_MAKE_OPTIONS options;
        parse_make_options(line, &options);
        OPENSSL_cleanse(line.data(), line.size());
        if (options.use_password_dll && !options.password) {
            char buffer[256] = {};
            const int got = PasswordProviderGetNewVolumePassword(buffer, sizeof buffer);
            buffer[sizeof buffer - 1] = '\0';
            if (got < 0) options.provider_cancelled = 1;
            else if (got > 0) options.set_password(buffer);
            OPENSSL_cleanse(buffer, sizeof buffer);
        }

        // The driver formats NTFS volumes and tells the wizard whether NTFS can be offered; a
        // silent FAT volume is made without it.
        if (!options.silent || options.new_volume->filesystem() == FS_NTFS) MakeSureDriverRunning();

        // With GO nobody is there to present a card.
        if (!options.go) {
            C_DEVICE_HOLDER holder;
            options.device = holder.device();
        }
        options.store_on_device = options.device ? 1 : 0;

        if (options.provider_cancelled) {
            result = VE_SUCCESS;
        } else {
            C_UI::silent(options.silent);
            set_prompts_silent(options.silent != 0);
            C_UI_SESSION session(argc, argv);
            if (options.silent || !session.interactive()) {
                // Without a display nobody can walk the wizard: the options are all there is.
                set_prompts_silent(true);
                result = run_create_step(options);
            } else {
                InitDictionary(program_directory().c_str());
                create_fonts();
                result = run_make_wizard(options, window);
                delete_fonts();
                UnInitDictionary();
            }
        }
    }
    end_random_data_collection();
    return exit_code_for_result(result);
}
