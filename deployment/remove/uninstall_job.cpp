#include "deployment/remove/uninstall_job.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "branding/installation.h"
#include "engine/driver/driver_client.h"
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

const S_AUTOSTART_ENTRY k_autostart_entries[] = {
    {"Morvane VmkWatch", "vmkwatch.desktop"},
    {"Morvane VmkWatch", "Morvane VmkWatch.desktop"},
    {"VellumarkSystemTray", "VellumarkSystemTray.desktop"},
};
const size_t k_autostart_entry_count = sizeof k_autostart_entries / sizeof k_autostart_entries[0];

const char* const k_desktop_links[3] = {"Open Volume", "Close Volume", "Change Password"};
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

void delete_file(S_UNINSTALL_PLAN* plan, const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) leave(plan, path, std::strerror(errno));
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

void stop_driver_service(S_UNINSTALL_PLAN* plan, const std::string& directory) {
    const std::string program = directory + "/" + linux_program_file("BRNOCKNT");
    ServiceSupervisor supervisor(k_driver_supervisor_name, program);
    if (supervisor.running() && supervisor.stop(k_driver_stop_ms) != 0)
        leave(plan, "driver service " + std::string(DRIVER_SERVICE_NAME), "did not stop");
    delete_service(DRIVER_SERVICE_NAME);
}

bool plain_folder_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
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
    const std::string& group = plan.installation->start_menu_group;
    if (group.size() <= 3 || !plain_folder_name(group)) return {};
    const std::string& base = plan.common_programs.empty() ? plan.programs : plan.common_programs;
    if (base.empty()) return {};  // the group alone would name a folder at the top
    const std::string folder = base + "/" + group;
    return folder.size() <= 5 ? std::string() : folder;
}

std::string installation_driver_program(const std::string& directory) {
    if (directory.empty()) return {};
    return canonical_file_name(directory) + "/" + linux_program_file("BRNOCKNT");
}

bool installation_driver_running(const std::string& directory) {
    const std::string program = installation_driver_program(directory);
    return !program.empty() && program_file_running(program);
}

void uninstall_job(S_JOB_CONTEXT* context, S_UNINSTALL_PLAN* plan) {
    const C_INSTALLATION& installation = *plan->installation;
    const std::string& directory = installation.directory;
    plan->left.clear();

    if (!directory.empty()) unregister_automation_library(plan, directory);

    if (!plan->startup.empty())
        for (size_t i = 0; i < k_autostart_entry_count; ++i)
            delete_file(plan, plan->startup + "/" + k_autostart_entries[i].file);
    post_progress_percent(context, 10);

    delete_settings_tree(plan, SettingsHive::machine, k_uninstall_key, k_product_key);
    delete_settings_tree(plan, SettingsHive::machine, k_maker_key, k_product_key);
    delete_settings_tree(plan, SettingsHive::user, k_maker_key, k_product_key);
    post_progress_percent(context, 20);

    if (!plan->desktop.empty()) {
        const int progress[] = {25, 30, 40};
        for (int i = 0; i < 3; ++i) {
            delete_file(plan, shortcut_path(plan->desktop, k_desktop_links[i]));
            post_progress_percent(context, progress[i]);
        }
    }

    for (const char* key : k_file_type_keys) delete_settings_tree(plan, SettingsHive::machine, k_classes_key, key);

    if (is_nt()) {
        post_progress_percent(context, 43);
        if (!directory.empty()) stop_driver_service(plan, directory);
        post_progress_percent(context, 45);
    }

    post_progress_percent(context, 50);
    if (const std::string menu = start_menu_folder(*plan); !menu.empty()) {
        struct stat st {};
        if (::lstat(menu.c_str(), &st) == 0) {
            REMOVAL_RULES rules;
            rules.keep_dot_names = false;
            rules.remove_folder = true;
            remove_folder_contents(menu, rules, &plan->left);
        }
    }

    const std::string card_server = directory + "/" + linux_program_file("VMKCARDSRV");
    struct stat st {};
    if (installation.installed && ::stat(card_server.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        PERSON person;
        const PERSON* as = acting_for_person(&person) ? &person : nullptr;
        const int rc = run_program(card_server.c_str(), " /UnregServer", true, directory.c_str(), as);
        if (rc != 0) leave(plan, card_server + " /UnregServer", "ended with " + std::to_string(rc));
    }

    post_progress_percent(context, 60);
    if (directory.size() > 3) {
        REMOVAL_RULES rules;
        rules.remove_volume_files = plan->volumes_confirmed;
        remove_folder_contents(directory, rules, &plan->left);
    }

    log_left(plan->left);
    context->result = JOB_SUCCEEDED;
    post_progress_done(context);
}
