// vmkinfo: shows what a volume's header holds and, once the password is proven, lets its
// settings be changed. Without a display the facts of the volume are written to standard
// output instead.
#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/command_line.h"
#include "engine/common/settings.h"
#include "engine/header/header.h"
#include "engine/keys/dictionary.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/file_names.h"
#include "ui/admin/admin_property_sheet.h"
#include "ui/admin/admin_sheet_runner.h"
#include "ui/common_ui.h"
#include "ui/out_of_memory_box.h"
#include "ui/ui_session.h"
#include "utilities/vmkinfo/info_app.h"
#include "utilities/vmkinfo/info_sheet.h"
#include "utilities/vmkinfo/volume_facts.h"
#include "platform/processes/process_privacy.h"

namespace {

constexpr char k_help[] =
    "Usage: vmkinfo [/KEYWORD[=value]]...  Shows the properties of a volume file.\n"
    "  /SHOWVOLUME=file  the volume file (else the one used last)\n"
    "  /SHELL            accepted for the shell's sake; changes nothing\n"
    "The sheet lists the volumes of a folder and shows the facts of the chosen one; after\n"
    "\"Authenticate...\" its settings can be changed. Without a display the facts of the\n"
    "volume, as long as it is locked, are written to standard output.\n"
    "Exit code: 0; without a display, the result code when no volume is named (110) or it\n"
    "cannot be opened, 7 for a keyword not understood, with the reason on standard error.\n";

const std::vector<S_KNOWN_KEYWORD> k_keywords = {{"SHOWVOLUME", 1}, {"SHELL", 5}, {"WINDOW", 6}};

void complain(VOLUME_ERROR result, const std::string& file = {}) {
    std::fprintf(stderr, "%s\n", failure_line("vmkinfo", result, file).c_str());
}

// The facts as the sheet first shows them, for a run that has no display to show it on.
// The result of opening the volume: a script must not take a failure, or the driver's
// facts alone when no volume was named and none was used before, for a volume's facts.
VOLUME_ERROR print_facts(const S_INFO_APP& app) {
    std::string file = app.volume_file;
    if (file.empty()) {
        std::string drive;
        read_defaults(&file, &drive);
    }
    std::unique_ptr<C_HEADER> header;
    const VOLUME_ERROR result = open_volume_header(file, &header);
    if (result != VE_SUCCESS) complain(result, file);
    std::fputs(volume_facts_text(header.get(), !file.empty(), query_driver_version()).c_str(), stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    keep_secrets_private();
    if (asks_for_help(argc, argv)) {
        std::fputs(k_help, stdout);
        return 0;
    }
    std::string line;
    if (const VOLUME_ERROR bad = read_program_line(argc, argv, &line)) {
        complain(bad);
        return exit_code_for_result(bad);
    }
    const unsigned long window = caller_window_of(line);
    const int unknown = name_unknown_keywords("vmkinfo", line, k_keywords);
    S_INFO_APP app;
    const VOLUME_ERROR bad = parse_info_line(line, &app);
    if (bad) complain(bad);
    OPENSSL_cleanse(line.data(), line.size());

    C_UI::silent(0);
    C_UI_SESSION session(argc, argv);
    // A volume named wrongly is not answered with the facts of the one used last, nor is a
    // line with a word not understood ("/show=x.vmkv") answered with any volume's.
    if (!session.interactive()) {
        if (!bad && unknown > 0) {
            std::fprintf(stderr, "vmkinfo: a keyword was not understood, so no volume is shown (%d)\n",
                         static_cast<int>(VE_BAD_PARAMETER));
            return exit_code_for_result(VE_BAD_PARAMETER);
        }
        return exit_code_for_result(bad ? bad : print_facts(app));
    }
    install_out_of_memory_box();
    InitDictionary(program_directory().c_str());
    create_fonts();
    set_admin_sheet_runner([](QWidget* owner, const std::string& volume_file) {
        return AdminPropertySheet(owner, volume_file.c_str());
    });
    run_info_sheet(app, window);
    set_admin_sheet_runner(nullptr);
    delete_fonts();
    UnInitDictionary();
    return 0;
}
