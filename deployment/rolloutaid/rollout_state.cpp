#include "deployment/rolloutaid/rollout_state.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/driver/driver_client.h"
#include "platform/desktop/browser.h"
#include "platform/processes/person.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/platform_profile.h"

namespace {

bool driver_lists_volumes() {
    C_DRIVER* driver = create_driver();
    if (!driver) return false;
    char letters[32] = {};
    const VOLUME_ERROR result = driver->list_drives(letters, sizeof letters);
    delete driver;
    return result == VE_SUCCESS && letters[0] != '\0';
}

// The driver daemon runs as the person the tool works for and refuses root, so under sudo
// the question is asked by a child that has become that person.
bool person_has_volumes_open(const PERSON& person) {
    std::vector<gid_t> groups(person.groups.begin(), person.groups.end());
    if (groups.empty()) groups.push_back(person.gid);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(person.gid) != 0 || setuid(person.uid) != 0)
            _exit(2);
        // Without a runtime folder of the person's own, the daemon's is under /tmp.
        if (person.runtime_dir.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", person.runtime_dir.c_str(), 1);
        setenv("HOME", person.home.c_str(), 1);
        _exit(driver_lists_volumes() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace

ROLLOUT_SYSTEM real_rollout_system() {
    ROLLOUT_SYSTEM system;
    system.administrator = [] { return is_nt() && is_admin(); };
    system.volumes_open = [] {
        PERSON person;
        return acting_for_person(&person) ? person_has_volumes_open(person) : driver_lists_volumes();
    };
    system.start_program = [](const char* system_name, const std::string& command_line) {
        const char* file = linux_program_file(system_name);
        if (!file) return ENOENT;
        const std::string folder = installation_directory();
        const std::string program = folder + "/" + file;
        if (access(program.c_str(), X_OK) != 0) return ENOENT;
        return run_program(program.c_str(), command_line.c_str(), false, folder.c_str());
    };
    system.open_address = [](const std::string& address) { launch_browser(nullptr, address.c_str()); };
    system.show_help = [](unsigned context_id) {
        const std::string help = installation_directory() + "/" + k_rollout_help_file;
        ShowHelp(nullptr, help.c_str(), context_id ? 1 : 3, context_id);
    };
    system.restart_agent = [] {
        PERSON person;
        const PERSON* as = acting_for_person(&person) ? &person : nullptr;
        const std::string folder = installation_directory();
        const std::string agent = folder + "/" + linux_program_file("VMKAGENT");
        run_program(agent.c_str(), "  ", false, folder.c_str(), as);
    };
    system.close_help = [] {
        const std::string help = installation_directory() + "/" + k_rollout_help_file;
        ShowHelp(nullptr, help.c_str(), 2, 0);
    };
    return system;
}

void C_ROLLOUT_STATE::open_help(unsigned context_id) {
    if (system.show_help) system.show_help(context_id);
    help_opened = true;
}
