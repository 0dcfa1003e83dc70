/*
 * Binds the wizard's system calls to the real machine. Each call that needs the installation
 * folder looks it up when it is made, not when it is bound, and builds its path from there.
 */
#include "deployment/rolloutaid/rollout_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "branding/installation.h"
#include "platform/desktop/browser.h"
#include "platform/processes/person.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/platform_profile.h"

ROLLOUT_SYSTEM real_rollout_system() {
    ROLLOUT_SYSTEM system;
    system.administrator = [] { return is_nt() && is_admin(); };
    system.volumes_open = [] { return volumes_are_open(); };
    system.start_program = [](const char* system_name, const std::string& command_line) {
        // A name with no Linux program gives null and is answered like a file that is missing or
        // not executable: ENOENT, with nothing started.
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
        // Context id 0 sends command 3 for the contents, while 1871 would send command 1 with that
        // id.
        ShowHelp(nullptr, help.c_str(), context_id ? 1 : 3, context_id);
    };
    system.restart_agent = [] {
        PERSON person;
        // Points into the local person, so it is valid just for this call.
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
