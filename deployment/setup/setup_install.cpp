#include "deployment/setup/setup_install.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deployment/gatekeeper.h"
#include "deployment/setup/setup_package.h"
#include "platform/desktop/resource_file.h"
#include "platform/desktop/shell_folders.h"
#include "platform/desktop/shortcuts.h"
#include "platform/files/atomic_file.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"

namespace {

constexpr char k_default_directory[] = "/opt/vellumark";
constexpr char k_default_menu[] = "Vellumark Utilities";
constexpr size_t k_password_line_limit = 4096;

struct PACKAGE {
    ResourceFile file;
    std::vector<PACKAGE_FILE> files;
    std::map<std::string, std::vector<uint8_t>> contents;  // by installed name
    S_DEPLOYINFO info;
    bool customised = false;
    std::string caption, menu, directory, create_volume, version;
    std::vector<uint8_t> gatekeeper;
};

bool rcdata(const ResourceFile& file, const char* name, std::vector<uint8_t>* out) {
    const RESOURCE_ENTRY* entry = file.find(k_resource_type_rcdata, name);
    return entry && file.read(*entry, out) == 0;
}

std::string rcdata_text(const ResourceFile& file, const char* name) {
    std::vector<uint8_t> data;
    if (!rcdata(file, name, &data)) return {};
    std::string text(data.begin(), data.end());
    if (const size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    return text;
}

// Everything is read and checked before anything is written.
int load_package(const std::string& path, PACKAGE* p, std::string* message) {
    if (p->file.open(path) != 0 || !p->file.has_trailer()) {
        *message = "the package " + path + " cannot be read or carries nothing to install";
        return SETUP_DAMAGED_PACKAGE;
    }
    std::vector<uint8_t> data;
    if (!rcdata(p->file, "DEPLOYAPIVER", &data) || data.size() < 4 || data[0] != 1 || data[1] || data[2] || data[3]) {
        *message = "the package is not of a version this setup program knows";
        return SETUP_DAMAGED_PACKAGE;
    }
    std::string bad_line;
    if (!rcdata(p->file, k_package_manifest, &data) ||
        !parse_manifest(std::string(data.begin(), data.end()), &p->files, &bad_line)) {
        *message = "the package's list of files is damaged" + (bad_line.empty() ? "" : ": \"" + bad_line + "\"");
        return SETUP_DAMAGED_PACKAGE;
    }
    for (const PACKAGE_FILE& f : p->files) {
        const RESOURCE_ENTRY* entry = p->file.find(k_package_file_type, f.name);
        if (!entry || p->file.read(*entry, &p->contents[f.name]) != 0) {
            *message = "the package lacks its file " + f.name;
            return SETUP_DAMAGED_PACKAGE;
        }
    }
    // Embedded replacements: the whole file followed by one zero byte.
    for (const CUSTOM_FILE& c : k_custom_files) {
        if (!rcdata(p->file, c.resource, &data)) continue;
        if (data.empty()) {
            *message = std::string("the package's ") + c.resource + " is damaged";
            return SETUP_DAMAGED_PACKAGE;
        }
        data.pop_back();
        p->contents[c.name] = data;
        bool listed = false;
        for (const PACKAGE_FILE& f : p->files) listed = listed || f.name == c.name;
        if (!listed) p->files.push_back({c.name, c.mode, PACKAGE_GROUP::core});
    }
    if (rcdata(p->file, "DEPLOYINFO", &data)) {
        if (!read_deploy_info(data.data(), data.size(), &p->info)) {
            *message = "the package's DEPLOYINFO is damaged";
            return SETUP_DAMAGED_PACKAGE;
        }
        p->customised = true;
    } else {
        p->info.install_group_admin = 1;  // a package as built: everything
    }
    p->caption = rcdata_text(p->file, "WIZARDCAPTION");
    p->menu = rcdata_text(p->file, "WIZARDPROGRAMSMENUNAME");
    p->directory = rcdata_text(p->file, "WIZARDDEFAULTDIRECTORY");
    p->create_volume = rcdata_text(p->file, "WIZARDCREATEVOLUME");
    p->version = rcdata_text(p->file, "VELLUMARKVERSION");
    rcdata(p->file, "GATEKEEPER", &p->gatekeeper);
    return SETUP_INSTALLED;
}

int check_password(const PACKAGE& p, FILE* input, std::string* message) {
    std::string expected;
    bool no_password = false;
    if (!read_gatekeeper(gatekeeper_values(), p.gatekeeper.data(), p.gatekeeper.size(), &expected, &no_password)) {
        *message = "the package's installer password is damaged";
        return SETUP_DAMAGED_PACKAGE;
    }
    if (no_password) return SETUP_INSTALLED;
    std::string typed;
    int c;
    while (input && (c = fgetc(input)) != EOF && c != '\n' && typed.size() <= k_password_line_limit)
        typed.push_back(static_cast<char>(c));
    if (!typed.empty() && typed.back() == '\r') typed.pop_back();
    const bool same = typed.size() == expected.size() && CRYPTO_memcmp(typed.data(), expected.data(), typed.size()) == 0;
    OPENSSL_cleanse(typed.data(), typed.size());
    OPENSSL_cleanse(expected.data(), expected.size());
    if (same) return SETUP_INSTALLED;
    *message = "the installer password is wrong; nothing was installed";
    return SETUP_WRONG_PASSWORD;
}

bool wanted(const PACKAGE& p, const PACKAGE_FILE& f) {
    switch (f.group) {
    case PACKAGE_GROUP::admin: return p.info.install_group_admin != 0;
    case PACKAGE_GROUP::manual: return p.info.install_group_manual != 0;
    default: return true;
    }
}

int put_files(const PACKAGE& p, const std::string& dir, std::string* message) {
    if (int e = make_folders(dir, 0755)) {
        *message = "cannot make the folder " + dir + ": " + strerror(e);
        return SETUP_WRITE_FAULT;
    }
    for (const PACKAGE_FILE& f : p.files) {
        if (!wanted(p, f)) continue;
        const std::string path = dir + "/" + f.name;
        int e = make_folders(parent_folder(path), 0755);
        const std::vector<uint8_t>& bytes = p.contents.at(f.name);
        if (!e)
            e = replace_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), f.mode);
        if (e) {
            *message = "cannot write " + path + ": " + strerror(e);
            return SETUP_WRITE_FAULT;
        }
    }
    return SETUP_INSTALLED;
}

int write_settings(const PACKAGE& p, const std::string& dir, const std::string& menu, std::string* message) {
    const int e = SettingsStore(SettingsHive::machine).update([&](SettingsTree& tree) {
        auto text = [](const char* name, const std::string& value) {
            SettingValue v;
            v.name = name;
            v.text = value;
            return v;
        };
        int rc = 0;
        auto set = [&](const char* key, const SettingValue& v) {
            if (!rc) rc = tree.set(key, v, true);
        };
        set(k_settings_root, text("Directory", dir));
        set(k_settings_root, text("StartMenuGroup", menu));
        set(k_uninstall_key, text("DisplayName", p.caption.empty() ? "Vellumark" : p.caption));
        set(k_uninstall_key, text("DisplayVersion", p.version));
        set(k_uninstall_key, text("Publisher", "Morvane"));
        set(k_uninstall_key, text("InstallLocation", dir));
        set(k_uninstall_key, text("UninstallString", desktop_exec_argument(dir + "/vmkremove")));
        for (const OPTION_WORD& w : k_option_words) {
            SettingValue v;
            v.name = w.name;
            v.type = SettingType::u32;
            v.number = p.info.*w.word;
            set(k_setup_options_key, v);
        }
        return rc;
    });
    if (e) *message = std::string("cannot write the installation's settings: ") + strerror(e);
    return e ? SETUP_WRITE_FAULT : SETUP_INSTALLED;
}

struct ENTRY {
    const char* name;
    const char* program;
    const char* arguments;
    const char* comment;
};

int write_entries(const PACKAGE& p, const std::string& dir, const std::string& menu, std::string* message) {
    const SHELL_FOLDERS folders = shell_folders();
    const bool machine_wide = geteuid() == 0;
    const std::string programs = machine_wide ? folders.common_programs : folders.programs;
    const std::string startup = machine_wide ? folders.common_startup : folders.startup;
    char desktop[256] = {};
    get_desktop_folder(desktop, sizeof desktop);

    static const ENTRY menu_entries[] = {
        {"Open Volume", "vmkopen", "", "Open a Vellumark volume"},
        {"Create Volume", "vmkmake", "", "Create a new Vellumark volume"},
        {"Change Volume Password", "vmkrekey", "", "Change the password of a Vellumark volume"},
        {"Vellumark Tools", "vmkagent", "", "Vellumark tools and options"},
        {"Activity Monitor", "vmkwatch", "", "Close or suspend volumes when the computer is idle"},
        {"Branding Wizard", "vmklivery", "", "Set up administrator password recovery"},
        {"Deployment Wizard", "rolloutaid", "", "Make a customised setup package"},
        {"Vellumark Navigator", "vellumarknavigator", "", "Browse the files of Vellumark volumes"},
        {"Uninstall Vellumark", "vmkremove", "", "Remove Vellumark from this computer"},
    };
    std::vector<std::pair<std::string, const ENTRY*>> links;
    const std::string menu_folder = programs.empty() ? std::string() : programs + "/" + safe_file_name(menu, "");
    for (const ENTRY& e : menu_entries) {
        if (access((dir + "/" + e.program).c_str(), X_OK) != 0) continue;
        if (!menu_folder.empty()) links.emplace_back(menu_folder + "/" + e.name + ".desktop", &e);
    }
    static const ENTRY desktop_entries[] = {
        {"Vellumark", "vmkagent", "", "Vellumark tools and options"},
        {"Create Volume", "vmkmake", "", "Create a new Vellumark volume"},
    };
    if (p.info.install_group_desktop_icons && *desktop)
        for (const ENTRY& e : desktop_entries) links.emplace_back(std::string(desktop) + "/" + e.name + ".desktop", &e);
    static const ENTRY agent = {k_agent_autostart_name, "vmkagent", "/winstart", "Vellumark in the notification area"};
    static const ENTRY monitor = {k_monitor_autostart_name, "vmkwatch", "/run", "Vellumark activity monitor"};
    if (!startup.empty()) {
        if (p.info.activate_vmkagent) links.emplace_back(startup + "/" + agent.name + ".desktop", &agent);
        if (p.info.activate_monitor) links.emplace_back(startup + "/" + monitor.name + ".desktop", &monitor);
    }
    for (const auto& [link, e] : links) {
        int rc = make_folders(parent_folder(link), 0755);
        const std::string target = dir + "/" + e->program;
        if (!rc) rc = create_shortcut(target.c_str(), link.c_str(), e->comment, e->arguments, dir.c_str());
        if (rc) {
            *message = "cannot write the desktop entry " + link + ": " + strerror(rc);
            return SETUP_WRITE_FAULT;
        }
    }
    return SETUP_INSTALLED;
}

int make_first_volume(const PACKAGE& p, const std::string& dir, std::string* message) {
    if (p.create_volume.empty()) return SETUP_INSTALLED;
    std::vector<std::string> args = {"/silent"};
    for (std::string& word : split_command_line(p.create_volume)) args.push_back(std::move(word));
    ProgramRunner runner;
    const int e = runner.start(dir + "/vmkmake", args, dir);
    if (!e) runner.wait(-1);
    const int exit_code = runner.exit_code();
    if (e) {
        *message = "installed, but vmkmake could not be started: " + std::string(strerror(e));
        return SETUP_WRITE_FAULT;
    }
    if (exit_code != 0)
        *message = "installed, but the first volume was not created (vmkmake ended with " + std::to_string(exit_code) + ")";
    return exit_code;
}

}  // namespace

int run_setup(const SETUP_REQUEST& request, std::string* message) {
    message->clear();
    PACKAGE p;
    int rc = load_package(request.package, &p, message);
    if (rc) return rc;
    if (!request.dir.empty() && !p.info.allow_edit_dir) {
        *message = "this package does not let the folder be chosen (/dir=)";
        return SETUP_BAD_COMMAND;
    }
    if (!request.menu.empty() && !p.info.allow_edit_menu) {
        *message = "this package does not let the menu name be chosen (/menu=)";
        return SETUP_BAD_COMMAND;
    }
    std::string dir = !request.dir.empty() ? request.dir : !p.directory.empty() ? p.directory : k_default_directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.front() != '/' || dir == "/" || dir.size() > 259) {
        *message = "the installation folder must be an absolute path below / of at most 259 bytes: " + dir;
        return SETUP_BAD_COMMAND;
    }
    const std::string menu = !request.menu.empty() ? request.menu : !p.menu.empty() ? p.menu : k_default_menu;
    if ((rc = check_password(p, request.password_input, message)) != 0) return rc;
    if ((rc = put_files(p, dir, message)) != 0) return rc;
    if ((rc = write_settings(p, dir, menu, message)) != 0) return rc;
    if ((rc = write_entries(p, dir, menu, message)) != 0) return rc;
    return make_first_volume(p, dir, message);
}
