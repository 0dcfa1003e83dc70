/*
 * Fills S_INFO_APP from a prepared copy of the command line, with the program's CONFIG.INI section
 * switched on only while the keywords are looked up.
 */
#include "utilities/vmkinfo/info_app.h"

#include <optional>

#include "engine/common/command_line.h"
#include "engine/common/keywords.h"
#include "engine/common/settings.h"
#include "platform/files/os_files.h"
#include "platform/processes/process_heap.h"

VOLUME_ERROR parse_info_line(const std::string& raw, S_INFO_APP* app) {
    std::string line = raw;
    prep_for_parse(line);
    set_ini_section(true, nullptr, nullptr);
    std::optional<std::string> text;
    int flag = 0;
    get_setting(line.c_str(), "SHELL", 5, &text, &app->shell);
    VOLUME_ERROR result = VE_SUCCESS;
    // Cleared so that nothing left by the SHELL lookup can pass for a volume path.
    text.reset();
    if (get_setting(line.c_str(), "SHOWVOLUME", 1, &text, &flag) && text) {
        result = check_path_value(*text);
        // On a bad path volume_file keeps its earlier value.
        if (result == VE_SUCCESS) {
            app->volume_file = os_fully_pathed(*text);
        }
    }
    set_ini_section(false, nullptr, nullptr);
    return result;
}
