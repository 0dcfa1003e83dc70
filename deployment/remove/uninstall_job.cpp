#include "deployment/remove/uninstall_job.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "branding/installation.h"
#include "branding/working_person.h"
#include "deployment/install_record.h"
#include "deployment/installed_entries.h"
#include "engine/driver/driver_client.h"
#include "platform/desktop/shell_folders.h"
#include "platform/desktop/shortcuts.h"
#include "platform/files/file_names.h"
#include "platform/processes/person.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/service_supervisor.h"
#include "platform/processes/services.h"
#include "platform/processes/shared_library.h"
#include "platform/settings/platform_profile.h"
#include "platform/settings/registry.h"
#include "platform/settings/settings_store.h"
#include "platform/settings/user_secret.h"
#include "tokenserver/registration.h"

const char* const k_file_type_keys[7] = {
    ".vmkv", ".smart", ".brand", ".qvol", "Vellumark.Volume", "Vellumark.Smartcard", "Vellumark.Brand",
};

namespace {

constexpr char k_automation_library[] = "VELLUMARKCOM";
constexpr char k_uninstall_key[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char k_maker_key[] = "Software\\Morvane";
constexpr char k_product_key[] = "Vellumark16";
constexpr char k_classes_key[] = "Software\\Classes";
// The supervisor's name for the driver service (its pid file).
constexpr char k_driver_supervisor_name[] = "brnocknt";
constexpr unsigned k_driver_stop_ms = 5000;

void leave(S_UNINSTALL_PLAN* plan, const std::string& what, const std::string& reason) {
    plan->left.push_back({what, reason});
}

std::string registry_reason(int code) {
    switch (code) {
    case REGISTRY_ACCESS_DENIED: return "access denied";
    case REGISTRY_DAMAGED: return "the settings file is damaged";
    default: return "the settings could not be written (" + std::to_string(code) + ")";
    }
}

void delete_settings_tree(S_UNINSTALL_PLAN* plan, SettingsHive hive, const char* parent, const char* name) {
    const int rc = delete_key_tree(hive, parent, name);
    if (rc == REGISTRY_SUCCESS || rc == REGISTRY_NOT_FOUND) return;
    leave(plan, std::string(hive == SettingsHive::machine ? "machine settings " : "user settings ") + parent + "\\" + name,
          registry_reason(rc));
}

// The person's own settings hive, changed by a child that has become the person, so that
// what stays of it stays theirs. Results: 0 done, 1 damaged, 2 not written.
int in_persons_hive(const PERSON& person, const std::function<int(SettingsStore&)>& change) {
    return run_as_person(person, [&] {
        ::setenv("VELLUMARK_CONFIG_HOME", person_settings_folder(person).c_str(), 1);
        SettingsStore store(SettingsHive::user);
        const int e = change(store);
        return e == 0 || e == ENOENT ? 0 : e == EBADMSG ? 1 : 2;
    });
}

// The key the deployment wizard sealed its installer password with, beside the hive: it
// seals nothing else, and goes with the settings.
int delete_sealing_key() {
    return ::unlink(user_secret_key_file().c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

void delete_persons_settings(S_UNINSTALL_PLAN* plan, const PERSON& person) {
    const int rc = in_persons_hive(person, [](SettingsStore& store) {
        const int e = store.delete_tree(std::string(k_maker_key) + "\\" + k_product_key);
        return e == 0 || e == ENOENT ? delete_sealing_key() : e;
    });
    if (rc != 0)
        leave(plan, "settings of " + person.name + " " + k_maker_key + "\\" + k_product_key,
              rc == 1 ? "the settings file is damaged" : "the settings could not be written");
}

// A hive left without values is the system's file no more.
void drop_empty_hives(S_UNINSTALL_PLAN* plan, const PERSON* person) {
    for (const SettingsHive hive : {SettingsHive::machine, SettingsHive::user}) {
        SettingsStore store(hive);
        const int e = store.remove_if_empty();
        if (e && e != ENOTEMPTY && e != EBADMSG) leave(plan, store.file(), std::strerror(e));
    }
    if (person) in_persons_hive(*person, [](SettingsStore& store) {
        const int e = store.remove_if_empty();
        return e == ENOTEMPTY ? 0 : e;
    });
}

void delete_file(S_UNINSTALL_PLAN* plan, const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) leave(plan, path, std::strerror(errno));
}

// An entry goes only while it is the installation's: another program's entry of the same
// name stays. One in the home of the person the uninstaller works for goes as that person.
void delete_entry(S_UNINSTALL_PLAN* plan, const std::string& path, const std::string& directory,
                  const std::string& group) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!entry_is_installations(path, directory) && !group_file_is_installations(path, group)) return;
    if (const int e = remove_as_owner(path); e && e != ENOENT) leave(plan, path, std::strerror(e));
}

// The folders the entries may be in: the installation's own (shared), and the person's own
// (an installation for one user, and the log-on starts the programs write themselves).
std::vector<S_ENTRY_FOLDERS> entry_places(const S_UNINSTALL_PLAN& plan) {
    SHELL_FOLDERS folders;
    folders.desktop = plan.desktop;
    folders.startup = plan.startup;
    folders.programs = plan.programs;
    folders.common_startup = plan.common_startup;
    folders.common_programs = plan.common_programs;
    const std::string& group = plan.installation->start_menu_group;
    return {entry_folders(folders, true, group), entry_folders(folders, false, group)};
}

void delete_entries(S_UNINSTALL_PLAN* plan, ENTRY_PLACE place, const std::string& directory) {
    const std::string& group = plan->installation->start_menu_group;
    for (const S_ENTRY_FOLDERS& folders : entry_places(*plan)) {
        for (size_t i = 0; i < k_installed_entry_count; ++i)
            if (k_installed_entries[i].place == place)
                delete_entry(plan, entry_file(folders, k_installed_entries[i]), directory, group);
        // The group's own files go with its entries.
        if (place == ENTRY_PLACE::menu)
            for (const std::string& file : {folders.group_directory, folders.group_menu})
                delete_entry(plan, file, directory, group);
    }
}

// A library is run as root only when no one but root or the installation's owner can have
// written it.
bool library_trusted(const std::string& library, const std::string& reference) {
    struct stat lib {}, ref {};
    if (::lstat(library.c_str(), &lib) != 0 || !S_ISREG(lib.st_mode)) return false;
    if ((lib.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return lib.st_uid == 0 || (::stat(reference.c_str(), &ref) == 0 && lib.st_uid == ref.st_uid);
}

void unregister_automation_library(S_UNINSTALL_PLAN* plan, const std::string& directory) {
    const std::string library = directory + "/" + linux_program_file(k_automation_library);
    struct stat st {};
    if (::lstat(library.c_str(), &st) != 0) return;
    if (!library_trusted(library, directory + "/" + linux_program_file("VMKOPEN"))) {
        leave(plan, library, "may have been written by someone else; not loaded, its registration stays");
        return;
    }
    C_SHARED_LIBRARY loaded;
    if (!loaded.open(library)) {
        leave(plan, library, "could not be loaded; its registration stays");
        return;
    }
    using UNREGISTER = int32_t (*)();
    const auto unregister = reinterpret_cast<UNREGISTER>(loaded.entry("DllUnregisterServer"));
    if (!unregister || unregister() != 0) leave(plan, library, "its registration could not be removed");
}

// Whether this user's driver daemon (the one in this process's runtime folder) is the
// installation's: started from its program. Another installation's daemon (a second copy of
// the system, a build being tried) serves the same user and is not this uninstaller's.
bool own_driver_runs(const std::string& program) {
    ServiceSupervisor supervisor(k_driver_supervisor_name, program);
    int pid = 0;
    return supervisor.running(&pid) && process_started_from(pid, program);
}

void stop_driver_service(S_UNINSTALL_PLAN* plan, const std::string& directory, const PERSON* person) {
    const std::string service = "driver service " + std::string(DRIVER_SERVICE_NAME);
    const std::string program = directory + "/" + linux_program_file("BRNOCKNT");
    // Under sudo the daemon is the person's, in their runtime folder: the person can see and
    // stop it where root's own supervisor finds nothing.
    const bool persons = person && run_as_person(*person, [&] { return own_driver_runs(program) ? 1 : 0; }) == 1;
    const bool roots = own_driver_runs(program);
    if (persons || roots) {
        // Stopping a driver that holds a volume would cut off the files open on it.
        if (volumes_are_open()) {
            leave(plan, service, "a volume is still open on it; it runs until that volume is closed");
            return;
        }
        if (persons && run_as_person(*person, [&] {
                return stop_daemon_by_lock(k_driver_supervisor_name, k_driver_stop_ms, {program});
            }) != 0)
            leave(plan, service + " of " + person->name, "did not stop");
        if (roots && ServiceSupervisor(k_driver_supervisor_name, program).stop(k_driver_stop_ms) != 0)
            leave(plan, service, "did not stop");
    }
    delete_service(DRIVER_SERVICE_NAME);
}

// The menu folder of a group below base, by the rules of start_menu_folder.
std::string group_folder(const std::string& base, const std::string& group) {
    if (group.size() <= 3 || base.empty()) return {};
    const std::string folder = base + "/" + safe_file_name(group, "");
    return folder.size() <= 5 ? std::string() : folder;
}

void unregister_token_server(S_UNINSTALL_PLAN* plan, const C_INSTALLATION& installation, const PERSON* person) {
    // Every user's registration, as an installation for the machine wrote it.
    std::string why;
    if (const int e = unregister_server(&why, REGISTRATION_SCOPE::machine); e != 0)
        leave(plan, "the token server's registration for every user", why + ": " + std::strerror(e));
    // The person's own, made by the server's /UnregServer as the person.
    const std::string& directory = installation.directory;
    const std::string card_server = directory + "/" + linux_program_file("VMKCARDSRV");
    struct stat st {};
    if (installation.installed && ::stat(card_server.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const int rc = run_program(card_server.c_str(), " /UnregServer", true, directory.c_str(), person);
        if (rc != 0) leave(plan, card_server + " /UnregServer", "ended with " + std::to_string(rc));
    }
}

bool holds_only(const std::string& folder, const char* name) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool only = true;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..") && std::strcmp(entry->d_name, name))
            only = false;
    ::closedir(dir);
    return only;
}

void empty_installation_folder(S_UNINSTALL_PLAN* plan, const std::string& directory, const S_INSTALL_RECORD& record,
                               bool own_folder) {
    REMOVAL_RULES rules;
    rules.remove_volume_files = plan->volumes_confirmed;
    if (own_folder) {
        remove_folder_contents(directory, rules, &plan->left);
        // The marker goes last, and only from a folder nothing else is left in.
        if (holds_only(directory, k_folder_marker)) delete_file(plan, directory + "/" + k_folder_marker);
        return;
    }
    if (record.files.empty()) {
        leave(plan, directory, "not the installation's own folder, and no list of what was installed in it; nothing in it removed");
        return;
    }
    remove_listed_entries(directory, record.files, rules, &plan->left);
}

void log_left(const std::vector<REMOVAL_LEFT>& left) {
    for (const REMOVAL_LEFT& item : left) {
        ::syslog(LOG_USER | LOG_WARNING, "vmkremove: not removed: %s: %s", item.path.c_str(), item.reason.c_str());
        std::fprintf(stderr, "vmkremove: not removed: %s: %s\n", item.path.c_str(), item.reason.c_str());
    }
}

}  // namespace

std::string start_menu_folder(const S_UNINSTALL_PLAN& plan) {
    if (!plan.installation) return {};
    return group_folder(plan.common_programs.empty() ? plan.programs : plan.common_programs,
                        plan.installation->start_menu_group);
}

std::string installation_driver_program(const std::string& directory, const char* driver) {
    if (directory.empty()) return {};
    return canonical_file_name(directory) + "/" + linux_program_file(driver);
}

bool installation_driver_running(const std::string& directory) {
    // Either driver may be left: the 9x one is the running one where Platform says 9x.
    for (const char* driver : {"BRNOCKNT", "BRNOCK95"}) {
        const std::string program = installation_driver_program(directory, driver);
        if (!program.empty() && program_file_running(program)) return true;
    }
    return false;
}

void uninstall_job(S_JOB_CONTEXT* context, S_UNINSTALL_PLAN* plan) {
    const C_INSTALLATION& installation = *plan->installation;
    const std::string& directory = installation.directory;
    plan->left.clear();
    // Read before the settings go: what the setup wrote, and whether the folder is its own.
    const S_INSTALL_RECORD record = read_install_record();
    const bool own_folder = !directory.empty() && folder_holds_marker(directory);
    PERSON person;
    const PERSON* as = acting_for_person(&person) ? &person : nullptr;

    if (!directory.empty()) unregister_automation_library(plan, directory);

    delete_entries(plan, ENTRY_PLACE::autostart, directory);
    post_progress_percent(context, 10);

    delete_settings_tree(plan, SettingsHive::machine, k_uninstall_key, k_product_key);
    delete_settings_tree(plan, SettingsHive::machine, k_maker_key, k_product_key);
    delete_settings_tree(plan, SettingsHive::user, k_maker_key, k_product_key);
    if (SettingsTree left; SettingsStore(SettingsHive::user).load(&left) == 0 &&
                           !left.key_exists(std::string(k_maker_key) + "\\" + k_product_key))
        if (const int e = delete_sealing_key()) leave(plan, user_secret_key_file(), std::strerror(e));
    if (as) delete_persons_settings(plan, *as);
    post_progress_percent(context, 20);

    if (!plan->desktop.empty()) {
        delete_entries(plan, ENTRY_PLACE::desktop, directory);
        for (const int progress : {25, 30, 40}) post_progress_percent(context, progress);
    }

    for (const char* key : k_file_type_keys) delete_settings_tree(plan, SettingsHive::machine, k_classes_key, key);

    if (is_nt()) {
        post_progress_percent(context, 43);
        if (!directory.empty()) stop_driver_service(plan, directory, as);
        post_progress_percent(context, 45);
    }

    post_progress_percent(context, 50);
    delete_entries(plan, ENTRY_PLACE::menu, directory);
    // What the record says was written elsewhere (another person's desktop, say).
    for (const std::string& entry : record.entries) delete_entry(plan, entry, directory, installation.start_menu_group);
    for (const std::string& base : {plan->common_programs, plan->programs})
        if (const std::string menu = group_folder(base, installation.start_menu_group); !menu.empty())
            ::rmdir(menu.c_str());  // only when the installation's entries were all it held

    unregister_token_server(plan, installation, as);
    // The folders the setup made for all that, once nothing is left in them.
    for (auto it = record.folders.rbegin(); it != record.folders.rend(); ++it) ::rmdir(it->c_str());

    post_progress_percent(context, 60);
    if (directory.size() > 3) empty_installation_folder(plan, directory, record, own_folder);

    drop_empty_hives(plan, as);
    log_left(plan->left);
    context->result = JOB_SUCCEEDED;
    post_progress_done(context);
}
