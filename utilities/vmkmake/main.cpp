// vmkmake: creates a new volume file through its wizard, or with SILENT as one unattended
// step whose exit code is the only answer.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/command_line.h"
#include "engine/keys/dictionary.h"
#include "engine/driver/driver_client.h"
#include "engine/prompts/password_provider.h"
#include "engine/prompts/prompter.h"
#include "engine/keys/random_pool.h"
#include "engine/devices/security_device.h"
#include "engine/prompts/user_interface.h"
#include "platform/desktop/display.h"
#include "platform/files/file_names.h"
#include "ui/common_ui.h"
#include "ui/out_of_memory_box.h"
#include "ui/ui_session.h"
#include "utilities/vmkmake/make_entropy.h"
#include "utilities/vmkmake/make_options.h"
#include "utilities/vmkmake/make_step.h"
#include "utilities/vmkmake/make_wizard.h"
#include "platform/processes/process_privacy.h"

namespace {

constexpr char k_help[] =
    "Usage: vmkmake [/KEYWORD[=value]]...  Creates a volume file, through the wizard or with /SILENT.\n"
    "  /CREATE=file            the new volume file\n"
    "  /DESCRIPTION=text       the volume's description\n"
    "  /PASSWORD=text          the new password (others can see a command line while it runs);\n"
    "                          without a display it is asked for twice on the terminal, or one line\n"
    "                          is read from standard input when that is not a terminal\n"
    "  /SIZE=n[MB|GB]          the size, in KB unless MB or GB follows (50MB, 1.5GB)\n"
    "  /ENCRYPTION=tag         2F256, AES128, AES256, BF448, DES, TDES168 or NONE\n"
    "  /FILESYSTEM=name        AUTO, FAT12, FAT16, FAT32, NTFS or NONE\n"
    "  /QUICKCREATE=yes|no     leave the image unfilled instead of random bytes\n"
    "  /AUTOEXPAND=percent     grow the volume when this full (50-95, steps of 5)\n"
    "  /AUTOSHRINK=percent     shrink the volume when this empty (5-40)\n"
    "  /AUTOSIZENOTIFY=yes|no  tell the person when the volume changes its size\n"
    "  /EXPANDABLETO=MB        the largest size the volume may grow to (0: it cannot grow);\n"
    "                          without it the wizard's size range for the size applies (a\n"
    "                          50MB volume may grow to 64MB); with /SILENT the volume cannot grow\n"
    "  /EXPIRES=date           when the password expires\n"
    "  /GRACE=days             days a password may still be used after it expired\n"
    "  /MINPASSWORD=n          the shortest password the volume takes (1-255)\n"
    "  /MAXPASSWORD=n          the longest password the volume takes (1-255)\n"
    "  /SHORTCUT=yes|no        put a shortcut to the volume on the desktop\n"
    "  /SOUND=yes|no           play the result's sound\n"
    "  /SILENT                 no window and no question; the exit code is the answer\n"
    "  /GO                     walk the wizard's pages at once\n"
    "  /FINISH                 end the wizard when the volume is made\n"
    "  /SHELL                  started from the file browser\n"
    "  /USEPASSWORDDLL         ask the password-provider library for the password\n"
    "Exit code: 0 success, 2 cancelled, else the result code.\n";

const std::vector<S_KNOWN_KEYWORD> k_keywords = {
    {"CREATE", 1},      {"DESCRIPTION", 2}, {"PASSWORD", 1},       {"SIZE", 1},           {"AUTOEXPAND", 5},
    {"AUTOSHRINK", 6},  {"AUTOSIZENOTIFY", 6}, {"ENCRYPTION", 2},  {"FILESYSTEM", 1},     {"QUICKCREATE", 1},
    {"SHORTCUT", 8},    {"EXPIRES", 4},     {"GRACE", 1},          {"MINPASSWORD", 2},    {"MAXPASSWORD", 2},
    {"EXPANDABLETO", 4}, {"SOUND", 5},      {"SILENT", 6},         {"GO", 2},             {"FINISH", 6},
    {"SHELL", 5},       {"USEPASSWORDDLL", 14}, {"WINDOW", 6},
};

}  // namespace

int main(int argc, char** argv) {
    keep_secrets_private();
    std::string line;
    if (const int end = start_program_line(argc, argv, "vmkmake", k_help, &line, {"PASSWORD"}); end >= 0)
        return end;
    const unsigned long window = caller_window_of(line);
    name_unknown_keywords(MAKE_PROGRAM, line, k_keywords, {"PASSWORD"});

    begin_random_data_collection();
    submit_start_entropy();

    VOLUME_ERROR result = VE_CANCELLED;
    std::string failure_words;  // said in place of the result's own text
    {
        S_MAKE_OPTIONS options;
        parse_make_options(line, &options);
        OPENSSL_cleanse(line.data(), line.size());
        // A size that is no size: a run without the wizard has nothing to make, and ends
        // before a password is asked for or the driver started; the wizard asks for one.
        const bool wizard = !options.silent && display_available();
        if (!options.unreadable_size.empty()) {
            if (wizard) {
                name_unknown_value(MAKE_PROGRAM, "size", options.unreadable_size, "none");
            } else {
                failure_words = "unknown size '" + options.unreadable_size + "'; " + SIZE_WORD_HINT;
            }
        }
        const bool go_on = failure_words.empty();
        if (go_on && options.use_password_dll && !options.password) {
            char buffer[256] = {};
            const int got = PasswordProviderGetNewVolumePassword(buffer, sizeof buffer);
            buffer[sizeof buffer - 1] = '\0';
            if (got < 0) options.provider_cancelled = 1;
            else if (got > 0) options.set_password(buffer);
            OPENSSL_cleanse(buffer, sizeof buffer);
        }

        // The driver formats NTFS volumes and tells the wizard whether NTFS can be offered; a
        // silent FAT volume is made without it.
        // A silent run refused for its choices ends before the driver is started for it.
        const VOLUME_ERROR refused = options.silent ? check_create_choices(options) : VE_SUCCESS;
        if (go_on && (!options.silent || (options.new_volume->filesystem() == FS_NTFS && refused == VE_SUCCESS)))
            MakeSureDriverRunning();

        // With GO nobody is there to present a card.
        if (go_on && !options.go) {
            C_DEVICE_HOLDER holder;
            options.device = holder.device();
        }
        options.store_on_device = options.device ? 1 : 0;

        if (!go_on) {
            result = VE_SIZE_MISSING;
        } else if (options.provider_cancelled) {
            result = VE_SUCCESS;
        } else {
            C_UI::silent(options.silent);
            set_prompts_silent(options.silent != 0);
            C_UI_SESSION session(argc, argv);
            if (session.interactive()) install_out_of_memory_box();
            if (options.silent || !session.interactive()) {
                // Without a display nobody can walk the wizard: the options are all there is,
                // and a missing password is asked for on the terminal.
                settle_without_wizard(&options);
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
    if (!failure_words.empty())
        std::fprintf(stderr, "%s: %s (%d)\n", MAKE_PROGRAM, failure_words.c_str(), static_cast<int>(result));
    else
        report_failure(MAKE_PROGRAM, result);
    return exit_code_for_result(result);
}
