/*
 * Tells whether a drive is busy by turning its index into a folder and asking
 * files_in_use_on_mount about it, passing along the shell programs from the user's settings.
 */
#include "engine/driver/open_files.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/file_names.h"
#include "platform/processes/open_files.h"
#include "platform/settings/settings_store.h"

namespace {

std::vector<std::string> shell_programs() {
    std::string text;
    SettingsStore store(SettingsHive::user);
    std::vector<std::string> programs;
    if (store.read_text(k_settings_root, k_shell_programs_setting, &text) != 0) return programs;
    size_t start = 0;
    while (start <= text.size()) {
        // Without another ';' find gives npos, so min picks the end of the text and the next start
        // ends the loop. Empty and relative entries are dropped: "/bin/sh;;x" yields only /bin/sh.
        const size_t end = std::min(text.find(';', start), text.size());
        if (end > start && text[start] == '/') programs.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return programs;
}

}  // namespace

extern "C" int IsOpenFilesOnDrive(int drive) {
    if (drive < 0 || drive >= 26) return 1;
    const char letter = static_cast<char>('A' + drive);
    std::string folder;
    // C stands for the whole root file system, not a folder under drives_root().
    if (letter == 'C') {
        folder = "/";
    } else {
        // The root is resolved, never the drive folder itself: that would ask the drive's
        // own file system.
        char real[PATH_MAX];
        if (::realpath(drives_root().c_str(), real) == nullptr) return 1;
        folder = std::string(real) + "/" + letter;
    }
    return files_in_use_on_mount(folder, shell_programs()) ? 1 : 0;
}
