/*
 * Works out the desktop's personal and shared folders as path strings; none of them is created or
 * tested for existence. The home folder is settled first, because the configuration and data bases
 * fall back to paths under it, and the personal folders are then built on those bases. The shared
 * folders rest on the system-wide lists or their fixed defaults. A path that cannot be derived, or
 * that outgrows the caller's limit, comes back empty, so callers must test for that.
 */
#include "platform/desktop/shell_folders.h"

#include <cstdlib>
#include <string_view>

#include "platform/desktop/shortcuts.h"
#include "platform/processes/person.h"

namespace {

// The first absolute entry of a colon-separated list (relative entries are ignored, as
// the base-directory rules ask), else the fallback.
std::string first_absolute(const char* list, const char* fallback) {
    std::string_view rest = list ? list : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        // "etc:/a:/b" yields "/a": "etc" is relative and is passed over.
        if (!entry.empty() && entry.front() == '/') return std::string(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return fallback;
}

std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A base folder from its variable, unless the tool acts for someone else, whose session
// variables this process does not have.
std::string base_folder(const char* variable, bool for_person, const std::string& home, const char* under_home) {
    const char* value = for_person ? nullptr : getenv(variable);
    if (value && *value == '/') return without_trailing_slash(value);
    // Without a home the result stays empty; joining anyway would give "/.config", a folder at the
    // root.
    return home.empty() ? std::string() : home + under_home;
}

}  // namespace

SHELL_FOLDERS shell_folders(size_t limit) {
    PERSON person;
    const bool for_person = acting_for_person(&person);
    const std::string home = without_trailing_slash(for_person ? person.home : working_home());
    const std::string config_home = base_folder("XDG_CONFIG_HOME", for_person, home, "/.config");
    const std::string data_home = base_folder("XDG_DATA_HOME", for_person, home, "/.local/share");

    SHELL_FOLDERS f;
    if (!home.empty()) f.desktop = desktop_folder_in(config_home.empty() ? home + "/.config" : config_home, home);
    if (!config_home.empty()) f.startup = config_home + "/autostart";
    if (!data_home.empty()) f.programs = data_home + "/applications";
    f.common_config = without_trailing_slash(first_absolute(getenv("XDG_CONFIG_DIRS"), "/etc/xdg"));
    f.common_data = without_trailing_slash(first_absolute(getenv("XDG_DATA_DIRS"), "/usr/local/share"));
    f.common_startup = f.common_config + "/autostart";
    f.common_programs = f.common_data + "/applications";
    f.program_files = "/opt";
    // Each path is measured by itself after joining: at limit 255 a common_config of 250 bytes
    // stays, while its "/autostart" child, 260 bytes, is cleared.
    for (std::string* path : {&f.desktop, &f.startup, &f.programs, &f.common_config, &f.common_data,
                              &f.common_startup, &f.common_programs})
        if (path->size() > limit) path->clear();
    return f;
}
