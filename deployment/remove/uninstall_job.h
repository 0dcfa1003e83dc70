// The uninstaller's worker: takes the system off the machine in ten steps (automation
// library, log-on starts, settings, desktop links, file types, the driver service, the menu
// entries, the token server, the installation folder) and reports its progress through the
// wizards' worker protocol. What it removes outside the folder is what the setup writes
// (deployment/installed_entries.h), found both where this person's folders put it and where
// the installation record says it was written, and only while it is the installation's
// own. The folder is emptied as a whole only when the record names it and it holds the
// record's marker; otherwise only the files the record lists go. Each step goes on whatever
// the one before it could not do; what stayed behind is collected, logged and shown, never
// passed over.
#pragma once

#include <string>
#include <vector>

#include "platform/files/folder_removal.h"
#include "ui/job_context.h"

class C_INSTALLATION;

// The command id of the uninstaller's worker messages.
constexpr uint32_t k_uninstall_command_id = 101;

// The file types and classes in the classes root.
extern const char* const k_file_type_keys[7];

struct S_UNINSTALL_PLAN {
    const C_INSTALLATION* installation = nullptr;
    // The person's folders and the shared ones (C_APP_ENV): desktop links, log-on starts,
    // menu entries.
    std::string desktop, startup, programs, common_startup, common_programs;
    // The volume warning was shown and the confirmation ticked: volume files inside the
    // installation folder may go with it.
    bool volumes_confirmed = false;
    // Filled by the job before it reports done.
    std::vector<REMOVAL_LEFT> left;
};

// Runs the steps in order; the result is always JOB_SUCCEEDED. Every entry of plan->left
// is also written to the system log and standard error.
void uninstall_job(S_JOB_CONTEXT* context, S_UNINSTALL_PLAN* plan);

// The menu folder the job removes once the installation's entries have left it empty:
// common_programs (or programs when that is empty), "/" and the group made safe as one file
// name, as the setup names it; empty when there is neither folder, when the group is 3
// bytes or shorter, or when the path is 5 bytes or shorter.
std::string start_menu_folder(const S_UNINSTALL_PLAN& plan);

// The installation's driver daemon program (BRNOCKNT or BRNOCK95), by its real path (empty
// without a folder).
std::string installation_driver_program(const std::string& directory, const char* driver = "BRNOCKNT");
// True while a driver daemon (either kind) of the installation in that folder runs.
bool installation_driver_running(const std::string& directory);
