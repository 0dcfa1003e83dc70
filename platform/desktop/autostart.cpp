/*
 * Tells whether a desktop entry starts at login and switches it for one user. An entry in the
 * user's own folder outranks those of the same name in the shared folders, and among these the
 * first folder in the list that has one decides. set_autostart therefore changes only the user's
 * folder, and writes an entry there just when the shared ones do not already give the wanted
 * state.
 */
#include "platform/desktop/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/desktop/shortcuts.h"
#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"

namespace {

// An entry that exists says whether it starts something; a missing one says nothing.
bool entry_says(const std::string& path, bool* starts) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    DESKTOP_ENTRY_FACTS facts;
    *starts = read_desktop_entry(path, &facts) && !facts.hidden && !facts.program.empty();
    return true;
}

bool shared_entry_starts(const std::string& file_name) {
    bool starts = false;
    for (const std::string& folder : shared_autostart_folders())
        if (entry_says(folder + "/" + file_name, &starts)) return starts;
    return false;
}

}  // namespace

std::string user_autostart_folder() { return config_home() + "/autostart"; }

std::vector<std::string> shared_autostart_folders() {
    std::vector<std::string> folders;
    const char* list = std::getenv("XDG_CONFIG_DIRS");
    std::string_view rest = list && *list ? list : "/etc/xdg";
    // A list of /etc/xdg/::opt:/srv/x gives /etc/xdg/autostart and /srv/x/autostart: trailing
    // slashes are cut, and empty or relative entries are skipped.
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string entry(rest.substr(0, colon));
        while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
        if (!entry.empty() && entry.front() == '/') folders.push_back(entry + "/autostart");
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

bool autostart_enabled(const std::string& file_name) {
    bool starts = false;
    if (entry_says(user_autostart_folder() + "/" + file_name, &starts)) return starts;
    return shared_entry_starts(file_name);
}

int set_autostart(const std::string& file_name, bool on, const std::string& program, const char* arguments,
                  const char* comment) {
    const std::string own = user_autostart_folder() + "/" + file_name;
    bool own_starts = false;
    const bool own_there = entry_says(own, &own_starts);
    const bool shared = shared_entry_starts(file_name);
    if (on && own_there && own_starts) return 0;
    // The shared folders already give the wanted state, so the user's own entry only has to go;
    // having none counts as success.
    if (on == shared) return ::unlink(own.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    if (int e = make_folders(user_autostart_folder(), 0700)) return e;
    // Reached when the user's entry must override the shared state: on where no shared entry
    // starts, or off over one that does, which takes a hidden entry of the same name.
    return on ? create_shortcut(program.c_str(), own.c_str(), comment, arguments, nullptr)
              : create_hidden_shortcut(program.c_str(), own.c_str(), comment, arguments);
}
