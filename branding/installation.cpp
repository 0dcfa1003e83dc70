/*
 * Finds the installed system through the machine settings and closes its volumes and programs. The
 * constructor runs locate first, because the volume search and the other methods depend on the
 * directory and the installed flag it leaves. Both closing methods run programs from that
 * directory, as the person behind sudo or pkexec when there is one. One flag for the whole
 * process, not for an object, makes the full stop happen once. Whether volumes are open is asked
 * of the driver itself and needs no C_INSTALLATION.
 */
#include "branding/installation.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "engine/driver/driver_client.h"
#include "platform/desktop/instance_bus.h"
#include "platform/desktop/module_resources.h"
#include "platform/desktop/person_bus.h"
#include "platform/processes/person.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/registry.h"

namespace {

std::atomic<bool> g_stopped{false};

bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string program_path(const std::string& folder, const char* system_name) {
    return folder + "/" + linux_program_file(system_name);
}

bool holds_volume_files(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        const size_t n = strlen(entry->d_name);
        // The length test keeps the suffix pointer inside the name and demands something before
        // the suffix: "a.vmkv" has 6 bytes and is compared from index 1, while a file named just
        // ".vmkv" does not count. Case is ignored, and a folder with such a name is passed over.
        if (n > 5 && strcasecmp(entry->d_name + n - 5, ".vmkv") == 0 &&
            is_file(folder + "/" + entry->d_name)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

void pause_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

bool driver_lists_volumes() {
    // Asked, never started: the 9x driver's client starts its daemon as it is made.
    if (!IsVKDriverRunning()) return false;
    C_DRIVER* driver = create_driver();
    if (!driver) return false;
    // Zero-filled, so a driver that lists nothing leaves an empty string, which reads as no
    // volumes.
    char letters[32] = {};
    const VOLUME_ERROR result = driver->list_drives(letters, sizeof letters);
    delete driver;
    return result == VE_SUCCESS && letters[0] != '\0';
}

// The driver daemon runs as the person the tool works for and refuses root, so under sudo
// the question is asked by a child that has become that person.
bool person_has_volumes_open(const PERSON& person) {
    // Only an answer of 1 means yes; whatever else run_as_person returns reads as no open volumes.
    return run_as_person(person, [] { return driver_lists_volumes() ? 1 : 0; }) == 1;
}

}  // namespace

C_INSTALLATION::C_INSTALLATION() {
    installed = locate();
    char group[256];
    if (read_registry_text(SettingsHive::machine, k_settings_root, "StartMenuGroup", group, sizeof group) && *group)
        start_menu_group = group;
    // Done even when programs are missing, since locate fills directory before it checks them.
    // Paths under 4 bytes, such as "/", are not searched.
    volumes_in_program_directory = directory.size() >= 4 && holds_volume_files(directory) ? 1 : 0;
}

int C_INSTALLATION::locate() {
    char folder[260];
    if (!read_registry_text(SettingsHive::machine, k_settings_root, "Directory", folder, sizeof folder)) return 0;
    directory = folder;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    // Trimming stops at one character, so "/opt/x//" becomes "/opt/x" and "/" stays; only an empty
    // setting ends up here.
    if (directory.empty()) return 0;
    for (const char* name : {"VMKOPEN", "VMKCORE", "VMKAGENT"})
        if (!is_file(program_path(directory, name))) return 0;
    vmkopen_version = get_file_version(program_path(directory, "VMKOPEN").c_str());
    return 1;
}

void C_INSTALLATION::stop_all_programs() {
    // The order matters: an incomplete installation returns before the exchange, so the flag stays
    // false and all_programs_stopped does not report a stop.
    if (!installed || g_stopped.exchange(true)) return;
    PERSON person;
    const PERSON* as = acting_for_person(&person) ? &person : nullptr;
    const char* folder = directory.c_str();
    auto run = [&](const char* system_name, const char* words, bool wait) {
        const std::string program = program_path(directory, system_name);
        run_program(program.c_str(), words, wait, folder, as);
    };
    // Waited for: the volumes are closed before anything else is stopped, and a run still
    // going after the stop could not be told from a new one.
    run("VMKOPEN", " /unmap=all /silent  /go /sound=0 ", true);
    run("VMKWATCH", " /stop ", true);
    run("VMKAGENT", " /stop ", true);
    // The log-off monitor runs in the session of whoever the programs above ran as.
    auto monitor_runs = [&] {
        return as ? person_find_window(*as, LOGOFF_MONITOR_CLASS) : InstanceBus::find_window(LOGOFF_MONITOR_CLASS);
    };
    if (monitor_runs()) {
        if (as)
            person_post(*as, LOGOFF_MONITOR_CLASS, WM_CLOSE_MESSAGE, 0, 0);
        else
            InstanceBus::post(LOGOFF_MONITOR_CLASS, WM_CLOSE_MESSAGE, 0, 0);
        pause_ms(100);
        // The wait is bounded: 99 rounds of 200 ms, about 20 seconds, after which the stop goes
        // on.
        for (int i = 0; i < 99 && monitor_runs(); ++i) pause_ms(200);
        pause_ms(10);
    }
    // Not among the programs locate requires, so its file is checked first.
    if (is_file(program_path(directory, "VMKCARDSRV"))) run("VMKCARDSRV", " /Stop", true);
}

int C_INSTALLATION::close_all_volumes() {
    // Leaves the process-wide flag alone, so it can be called repeatedly, before or after the full
    // stop.
    if (!installed) return 0;
    PERSON person;
    const PERSON* as = acting_for_person(&person) ? &person : nullptr;
    const std::string program = program_path(directory, "VMKOPEN");
    return run_program(program.c_str(), " /unmap=all /silent  /go /sound=0 ", true, directory.c_str(), as);
}

bool all_programs_stopped() { return g_stopped.load(); }

bool volumes_are_open() {
    PERSON person;
    return acting_for_person(&person) ? person_has_volumes_open(person) : driver_lists_volumes();
}
