/*
 * Installs the system from a package: run_setup reads the whole package into memory, settles the
 * folder and checks the password before it writes anything. Program files come first, then the
 * machine settings, the component registrations, the desktop entries, the person's options and at
 * last the first volume. A step that fails fills *message and returns a nonzero value, which keeps
 * the later steps from running. What was written is gathered in S_INSTALL_RECORD objects and
 * stored in the machine settings even after a failure, so that it can be taken away again. Work
 * that belongs to a person goes through acting_for_person and run_as_person when root runs the
 * setup for somebody.
 */
#include "deployment/setup/setup_install.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "deployment/gatekeeper.h"
#include "deployment/install_record.h"
#include "deployment/installed_entries.h"
#include "deployment/setup/setup_folder.h"
#include "deployment/setup/setup_package.h"
#include "platform/desktop/resource_file.h"
#include "platform/desktop/shell_folders.h"
#include "platform/desktop/shortcuts.h"
#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"
#include "platform/processes/person.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"
#include "tokenserver/registration.h"

namespace {

constexpr char k_default_directory[] = "/opt/vellumark";
constexpr char k_default_menu[] = "Vellumark Utilities";
// Bounds what check_password takes from its input, so that a stream without a line end cannot fill
// the memory.
constexpr size_t k_password_line_limit = 4096;

// Filled once by load_package and only read afterwards. Each name in files has its bytes in
// contents under the same name; put_files relies on this, since contents.at() throws for a name
// that is not there.
struct PACKAGE {
    ResourceFile file;
    std::vector<PACKAGE_FILE> files;
    std::map<std::string, std::vector<uint8_t>> contents;  // by installed name
    S_DEPLOYINFO info;
    bool customised = false;
    // Empty when the package lacks the resource. Empty caption, menu and directory fall back to
    // built-in values, and an empty create_volume means that no volume is made.
    std::string caption, menu, directory, create_volume, version;
    std::vector<uint8_t> gatekeeper;
};

bool rcdata(const ResourceFile& file, const char* name, std::vector<uint8_t>* out) {
    const RESOURCE_ENTRY* entry = file.find(k_resource_type_rcdata, name);
    return entry && file.read(*entry, out) == 0;
}

// A missing resource gives the same "" as an empty one, so callers need only one test for their
// fallback. The text ends at the first zero byte: the bytes "abc\0\0" give "abc".
std::string rcdata_text(const ResourceFile& file, const char* name) {
    std::vector<uint8_t> data;
    if (!rcdata(file, name, &data)) return {};
    std::string text(data.begin(), data.end());
    if (const size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    return text;
}

// Everything is read and checked before anything is written.
int load_package(const std::string& path, PACKAGE* p, std::string* message) {
    // Without a trailer the file may still open, but it has nothing to install, so both cases end
    // here.
    if (p->file.open(path) != 0 || !p->file.has_trailer()) {
        *message = "the package " + path + " cannot be read or carries nothing to install";
        return SETUP_DAMAGED_PACKAGE;
    }
    std::vector<uint8_t> data;
    // The version is a four-byte little-endian 1, so the bytes must be 1, 0, 0, 0. Longer data is
    // accepted and its remaining bytes are not looked at. This comes before the manifest, so a
    // package of another version is not reported as damaged in its list of files.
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
    // Reads the files of all groups, wanted or not, so that a package lacking one is refused
    // before the disk is touched.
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
        // The closing zero byte must be there, so empty data is damaged, while a single byte
        // stands for an empty file. Five bytes give a file of four.
        if (data.empty()) {
            *message = std::string("the package's ") + c.resource + " is damaged";
            return SETUP_DAMAGED_PACKAGE;
        }
        data.pop_back();
        p->contents[c.name] = data;
        // A replacement for a file the manifest lists changes only its bytes; mode and group stay
        // those of the manifest, so a replaced admin file is still left out when that group is not
        // wanted. A file not listed is added to the core group, which wanted() always lets
        // through.
        bool listed = false;
        for (const PACKAGE_FILE& f : p->files) listed = listed || f.name == c.name;
        if (!listed) p->files.push_back({c.name, c.mode, PACKAGE_GROUP::core});
    }
    // Only a missing DEPLOYINFO means a package as built; one that is there but cannot be parsed
    // stops the setup instead of falling back to the defaults.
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
    // The result is not tested: when the resource is missing the vector stays empty, and
    // read_gatekeeper in check_password decides what that means.
    rcdata(p->file, "GATEKEEPER", &p->gatekeeper);
    // SETUP_INSTALLED also serves as "no error" between the steps: it is zero, and run_setup goes
    // on only while the result is zero.
    return SETUP_INSTALLED;
}

// Reads one line from input and compares it with the password kept in the package. A null input or
// one already at its end counts as an empty line. run_setup calls this before the first write,
// which is what lets the message say that nothing was installed.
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
    // The size is tested before the byte is added, so at most 4097 bytes are kept; a longer line
    // is cut there and not read to its end.
    while (input && (c = fgetc(input)) != EOF && c != '\n' && typed.size() <= k_password_line_limit)
        typed.push_back(static_cast<char>(c));
    // A line ended by CR LF leaves its CR behind, which would make a right password compare as
    // wrong.
    if (!typed.empty() && typed.back() == '\r') typed.pop_back();
    // The lengths must agree first, because CRYPTO_memcmp reads the same number of bytes from both
    // buffers. Its running time does not depend on where the contents differ, unlike that of
    // memcmp.
    const bool same = typed.size() == expected.size() && CRYPTO_memcmp(typed.data(), expected.data(), typed.size()) == 0;
    // Both passwords are overwritten before either result is returned. OPENSSL_cleanse is used
    // because a plain memset on strings about to be destroyed may be optimised away.
    OPENSSL_cleanse(typed.data(), typed.size());
    OPENSSL_cleanse(expected.data(), expected.size());
    if (same) return SETUP_INSTALLED;
    *message = "the installer password is wrong; nothing was installed";
    return SETUP_WRONG_PASSWORD;
}

// Only the admin and manual groups can be switched off; files of any other group are always
// installed.
bool wanted(const PACKAGE& p, const PACKAGE_FILE& f) {
    switch (f.group) {
    case PACKAGE_GROUP::admin: return p.info.install_group_admin != 0;
    case PACKAGE_GROUP::manual: return p.info.install_group_manual != 0;
    default: return true;
    }
}

// Adds each name to record->files only once that file is written, so after a failure the record
// holds just what was finished. An empty list tells run_setup that it can leave without storing a
// record.
int put_files(const PACKAGE& p, const std::string& dir, const S_INSTALL_FOLDER& folder, S_INSTALL_RECORD* record,
              std::string* message) {
    if (int e = make_folders(dir, 0755)) {
        *message = "cannot make the folder " + dir + ": " + strerror(e);
        return SETUP_WRITE_FAULT;
    }
    // The marker goes in before the programs. If a later file fails, the folder is no longer
    // empty, but check_installation_folder still takes it for an earlier installation and lets the
    // setup be run again.
    if (folder.own) {
        if (int e = write_folder_marker(dir)) {
            *message = "cannot write " + dir + "/" + k_folder_marker + ": " + strerror(e);
            return SETUP_WRITE_FAULT;
        }
        record->files.push_back(k_folder_marker);
    }
    for (const PACKAGE_FILE& f : p.files) {
        if (!wanted(p, f)) continue;
        const std::string path = dir + "/" + f.name;
        // A name may contain folders of its own, so the parent of each file is made first; e then
        // carries the first error of the two steps into one message.
        int e = make_folders(parent_folder(path), 0755);
        const std::vector<uint8_t>& bytes = p.contents.at(f.name);
        if (!e)
            e = replace_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), f.mode);
        if (e) {
            *message = "cannot write " + path + ": " + strerror(e);
            return SETUP_WRITE_FAULT;
        }
        record->files.push_back(f.name);
    }
    return SETUP_INSTALLED;
}

// Stores the folder, the menu name, the uninstall values, the option words and the file record in
// a single update of the machine settings. run_setup also calls it after put_files has failed
// partway, with the shorter record.
int write_settings(const PACKAGE& p, const std::string& dir, const std::string& menu, const S_INSTALL_RECORD& record,
                   std::string* message) {
    const int e = SettingsStore(SettingsHive::machine).update([&](SettingsTree& tree) {
        auto text = [](const char* name, const std::string& value) {
            SettingValue v;
            v.name = name;
            v.text = value;
            return v;
        };
        int rc = 0;
        // Keeps the first error: once rc is nonzero, the remaining calls do nothing, so the list
        // below needs no test after each line.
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
        // w.word is a pointer to a member of S_DEPLOYINFO, so the table alone decides which words
        // are stored and under which names.
        for (const OPTION_WORD& w : k_option_words) {
            SettingValue v;
            v.name = w.name;
            v.type = SettingType::u32;
            v.number = p.info.*w.word;
            set(k_setup_options_key, v);
        }
        return rc ? rc : add_to_install_record(tree, record);
    });
    if (e) *message = std::string("cannot write the installation's settings: ") + strerror(e);
    return e ? SETUP_WRITE_FAULT : SETUP_INSTALLED;
}

// The option words of the person's own settings, into the user settings of this process.
// A device the person chose stays chosen while the package keeps smart cards on.
int write_option_settings(const S_DEPLOYINFO& info) {
    return SettingsStore(SettingsHive::user).update([&](SettingsTree& tree) {
        for (const OPTION_SETTING& o : k_option_settings) {
            const uint32_t number = info.*o.word;
            // A preferred drive is any (0) or D to Z; another number means nothing to the agent.
            if (o.word == &S_DEPLOYINFO::map_primary_drive && number != 0 && (number < 4 || number > 26)) continue;
            SettingValue v;
            v.name = o.value;
            v.type = SettingType::u32;
            v.number = number;
            if (int e = tree.set(k_agent_settings_key, v, true)) return e;
        }
        // With smart cards on, a device text other than "" and "DISABLED" is left alone, while
        // those two, or no value, become "AUTODETECT". With smart cards off the value becomes
        // "DISABLED" whatever the person had chosen.
        const SettingValue* device = tree.find(k_settings_root, k_security_device_value);
        const bool chosen = device && device->type == SettingType::text && !device->text.empty() &&
                            device->text != "DISABLED";
        if (info.enable_smartcard && chosen) return 0;
        SettingValue v;
        v.name = k_security_device_value;
        v.text = info.enable_smartcard ? "AUTODETECT" : "DISABLED";
        return tree.set(k_settings_root, v, true);
    });
}

// For the person the setup installs for: whoever runs it, or the person a run as root was
// started for through sudo or pkexec, as that person (their settings stay theirs).
int write_person_options(const PACKAGE& p, std::string* message) {
    PERSON person;
    int e = 0;
    if (acting_for_person(&person)) {
        // Only success or failure comes back from the person's run: the callback turns any error
        // into 1, and whatever is not 0 is reported as EIO. The variable is set only if it has no
        // value yet, and inside the callback, so that the settings store opened there uses the
        // person's folder.
        const int child = run_as_person(person, [&] {
            if (!std::getenv("VELLUMARK_CONFIG_HOME"))
                ::setenv("VELLUMARK_CONFIG_HOME", person_settings_folder(person).c_str(), 1);
            return write_option_settings(p.info) ? 1 : 0;
        });
        e = child == 0 ? 0 : EIO;
    } else {
        e = write_option_settings(p.info);
    }
    if (e) *message = std::string("cannot write the installing person's settings: ") + strerror(e);
    return e ? SETUP_WRITE_FAULT : SETUP_INSTALLED;
}

// What else the installation wrote goes into its record as well.
int record_entries(const S_INSTALL_RECORD& record, std::string* message) {
    // A second update, apart from the one in write_settings, because these entries and folders are
    // known only after the later steps have run.
    const int e = SettingsStore(SettingsHive::machine).update(
        [&](SettingsTree& tree) { return add_to_install_record(tree, record); });
    if (e) *message = std::string("cannot write the installation's record: ") + strerror(e);
    return e ? SETUP_WRITE_FAULT : SETUP_INSTALLED;
}

// Asks the disk, not the package, so a file left by an earlier installation in the same folder
// counts too.
bool installed(const std::string& dir, const char* file) { return access((dir + "/" + file).c_str(), F_OK) == 0; }

// The library registers itself, as the uninstaller has it unregister itself; it is loaded in
// a child of its own, so nothing of it stays in this process.
int register_automation_library(const std::string& library) {
    const pid_t pid = fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        // RTLD_NOW resolves all the library's functions at once, so a missing dependency makes
        // dlopen fail here instead of ending the child in the middle of the registration.
        void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!loaded) _exit(2);
        using REGISTER = int32_t (*)();
        const auto register_server = reinterpret_cast<REGISTER>(dlsym(loaded, "DllRegisterServer"));
        // _exit rather than exit: the child shares copies of the parent's stdio buffers and exit
        // handlers, which must not be flushed or run a second time. Codes 2 and 3 tell a failed
        // load from a failed registration, but the parent turns both into EIO.
        _exit(register_server && register_server() == 0 ? 0 : 3);
    }
    int status = 0;
    // A signal may interrupt the wait while the child is still running, so EINTR only repeats it.
    // A child ended by a signal fails the WIFEXITED test below and counts as a failed
    // registration.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return errno;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

// The automation library machine-wide and the token server for session-bus activation (in
// the shared services folder for an installation for the machine, the user's own else), as
// the uninstaller unregisters them.
int register_components(const std::string& dir, bool machine_wide, S_INSTALL_RECORD* record, std::string* message) {
    const std::string library = dir + "/" + linux_program_file("VELLUMARKCOM");
    // Either component may be absent, for instance when its group was not wanted; it is then
    // skipped without an error.
    if (installed(dir, linux_program_file("VELLUMARKCOM")) && register_automation_library(library) != 0) {
        *message = "cannot register the automation library " + library;
        return SETUP_WRITE_FAULT;
    }
    if (installed(dir, linux_program_file("VMKCARDSRV"))) {
        const REGISTRATION_SCOPE scope = machine_wide ? REGISTRATION_SCOPE::machine : REGISTRATION_SCOPE::user;
        std::string why;
        const std::string service_folder = parent_folder(bus_service_file(scope));
        // Folders that had to be made are added to record->folders.
        int e = make_folders(service_folder, machine_wide ? 0755 : 0700, &record->folders);
        if (e) {
            *message = "cannot make the folder " + service_folder + ": " + strerror(e);
            return SETUP_WRITE_FAULT;
        }
        e = register_server(dir + "/" + linux_program_file("VMKCARDSRV"), false, &why, scope);
        // Recorded before e is tested, so that a service file left by a failed registration is in
        // the record as well.
        record->entries.push_back(bus_service_file(scope));
        if (e) {
            *message = "cannot register the token server: " + why + ": " + strerror(e);
            return SETUP_WRITE_FAULT;
        }
    }
    return SETUP_INSTALLED;
}

// Ties the conditional entries to the package's option words; an entry with any other condition is
// always wanted.
bool entry_wanted(const PACKAGE& p, ENTRY_WHEN when) {
    switch (when) {
    case ENTRY_WHEN::desktop_icons: return p.info.install_group_desktop_icons != 0;
    case ENTRY_WHEN::start_agent: return p.info.activate_vmkagent != 0;
    case ENTRY_WHEN::start_monitor: return p.info.activate_monitor != 0;
    default: return true;
    }
}

// One entry file: the entry, in its folder made where missing (made folders recorded).
int write_entry_file(const S_INSTALLED_ENTRY& entry, const std::string& file, const std::string& dir,
                     std::vector<std::string>* made) {
    // made may be null, as write_desktop_links passes it; folders made on the way are then not
    // recorded.
    const std::string target = dir + "/" + entry.program;
    int rc = make_folders(parent_folder(file), 0755, made);
    if (!rc)
        rc = create_shortcut(target.c_str(), file.c_str(), entry.comment, entry.arguments, dir.c_str(), entry.icon,
                             entry.categories);
    return rc;
}

// The person's desktop links, written as the person (through sudo, the person who started the
// setup), into their desktop folder, made where a fresh account has none yet. 0 or the
// errno value of the first that failed.
int write_desktop_links(const std::vector<const S_INSTALLED_ENTRY*>& links, const S_ENTRY_FOLDERS& folders,
                        const std::string& dir) {
    PERSON person;
    const bool for_person = acting_for_person(&person);
    // Runs either in this process or through run_as_person, so it reports by its return value
    // alone: 0 or the first errno value. Links written before a failure stay.
    auto write_all = [&] {
        // The folders shell_folders names for the same person.
        const std::string home = for_person ? person.home : working_home();
        std::string desktop;
        if (const int e = make_desktop_folder(for_person ? home + "/.config" : config_home(), home, &desktop)) return e;
        for (const S_INSTALLED_ENTRY* link : links)
            if (const int e = write_entry_file(*link, entry_file(folders, *link), dir, nullptr)) return e;
        return 0;
    };
    const int rc = for_person ? run_as_person(person, write_all) : write_all();
    // A negative result is no errno value, so it becomes EPERM, which strerror in the caller can
    // put into words.
    return rc < 0 ? EPERM : rc;
}

// Menu and start entries are written at once, while desktop links are only collected and written
// together at the end, because they are made as the person and not as the user running the setup.
int write_entries(const PACKAGE& p, const std::string& dir, const std::string& menu, bool machine_wide,
                  S_INSTALL_RECORD* record, std::string* message) {
    const S_ENTRY_FOLDERS folders = entry_folders(shell_folders(), machine_wide, menu);
    std::vector<const S_INSTALLED_ENTRY*> links;
    bool in_menu = false;
    for (size_t i = 0; i < k_installed_entry_count; ++i) {
        const S_INSTALLED_ENTRY& entry = k_installed_entries[i];
        const std::string file = entry_file(folders, entry);
        const std::string target = dir + "/" + entry.program;
        // An entry is passed over when it has no place in these folders, when the package has it
        // switched off, or when its program is not there to be run, so no entry leads to a program
        // that was not installed.
        if (file.empty() || !entry_wanted(p, entry.when) || access(target.c_str(), X_OK) != 0) continue;
        if (entry.place == ENTRY_PLACE::desktop) {
            links.push_back(&entry);
            continue;
        }
        if (const int rc = write_entry_file(entry, file, dir, &record->folders)) {
            *message = "cannot write the desktop entry " + file + ": " + strerror(rc);
            return SETUP_WRITE_FAULT;
        }
        record->entries.push_back(file);
        in_menu = in_menu || entry.place == ENTRY_PLACE::menu;
    }
    // The group desktops show the menu entries in: its name and icon, and what it holds.
    if (in_menu && !folders.group_directory.empty() && !folders.group_menu.empty()) {
        // Reached only if at least one menu entry was written, so no empty group is made. Each of
        // the two files is recorded as soon as it is written.
        for (const auto& [file, text] : {std::pair{folders.group_directory, group_directory_text(folders)},
                                         std::pair{folders.group_menu, group_menu_text(folders)}}) {
            int rc = make_folders(parent_folder(file), 0755, &record->folders);
            if (!rc) rc = replace_file(file, text, 0644);
            if (rc) {
                *message = "cannot write the menu group's file " + file + ": " + strerror(rc);
                return SETUP_WRITE_FAULT;
            }
            record->entries.push_back(file);
        }
    }
    if (links.empty()) return SETUP_INSTALLED;
    if (const int rc = write_desktop_links(links, folders, dir)) {
        *message = "cannot write the desktop links in " + folders.desktop + ": " + strerror(rc);
        return SETUP_WRITE_FAULT;
    }
    for (const S_INSTALLED_ENTRY* link : links) record->entries.push_back(entry_file(folders, *link));
    return SETUP_INSTALLED;
}

// The first volume is the person's: made by vmkmake run as them (through sudo, the person
// who started the setup), as every other program the setup runs for them.
int make_first_volume(const PACKAGE& p, const std::string& dir, std::string* message) {
    // Everything else is installed by now, so a failure here undoes nothing, and the messages
    // begin with "installed, but".
    if (p.create_volume.empty()) return SETUP_INSTALLED;
    PERSON person;
    const bool for_person = acting_for_person(&person);
    // A package is made for many people: a value "~/..." (/create="~/Vellumark/x.vmkv") is
    // in the home of the person it is installed for.
    const std::string home = for_person ? person.home : working_home();
    std::vector<std::string> args = {"/silent"};
    std::vector<std::string> folders;  // of the values so placed, made where missing
    for (std::string& word : split_command_line(p.create_volume)) {
        // For "/create=~/Vellumark/x.vmkv" equals is 7 and the value starts at 8. With the home
        // /home/u the word becomes "/create=/home/u/Vellumark/x.vmkv", and /home/u/Vellumark is
        // noted as a folder to make. The part before the value keeps its length, so equals is
        // still right after the change. A home of "/" is replaced by "", which avoids a doubled
        // slash. Words of another form are passed on as they are.
        const size_t equals = word.find('=');
        if (word.size() > 1 && word[0] == '/' && equals != std::string::npos && !home.empty() &&
            word.compare(equals + 1, 2, "~/") == 0) {
            word = word.substr(0, equals + 1) + (home == "/" ? "" : home) + word.substr(equals + 2);
            folders.push_back(parent_folder(word.substr(equals + 1)));
        }
        args.push_back(std::move(word));
    }
    // The folder (~/Vellumark, say) is made as vmkmake's wizard makes the one it offers: by
    // the person, in their home.
    auto make_all = [&] {
        for (const std::string& folder : folders)
            if (const int e = make_folders(folder, 0755)) return e;
        return 0;
    };
    // Folders come before vmkmake starts; a negative result of run_as_person is shown as EPERM, as
    // in write_desktop_links.
    if (const int e = for_person ? run_as_person(person, make_all) : make_all()) {
        *message = "installed, but the first volume's folder could not be made: " +
                   std::string(strerror(e < 0 ? EPERM : e));
        return SETUP_WRITE_FAULT;
    }
    std::vector<std::string> environment;
    // A person's run gets that person's environment instead of the one root started the setup
    // with; otherwise the null pointer below leaves the choice to the runner.
    if (for_person) environment = person_environment(person);
    ProgramRunner runner;
    runner.set_person(for_person ? &person : nullptr);
    const int e = runner.start(dir + "/vmkmake", args, dir, for_person ? &environment : nullptr);
    if (!e) runner.wait(-1);
    const int exit_code = runner.exit_code();
    if (e) {
        *message = "installed, but vmkmake could not be started: " + std::string(strerror(e));
        return SETUP_WRITE_FAULT;
    }
    if (exit_code != 0)
        *message = "installed, but the first volume was not created (vmkmake ended with " + std::to_string(exit_code) + ")";
    // vmkmake's own exit code becomes the result of run_setup, so a nonzero value from here need
    // not be one of the SETUP_ values.
    return exit_code;
}

}  // namespace

// The order matters: all checks that can refuse the installation come before put_files, the first
// step that writes. Returns 0 when everything was done; otherwise *message says what failed and,
// once files were written, what stays behind.
int run_setup(const SETUP_REQUEST& request, std::string* message) {
    message->clear();
    PACKAGE p;
    int rc = load_package(request.package, &p, message);
    if (rc) return rc;
    // A choice the package does not allow is refused rather than ignored, so nobody ends up with
    // an installation in a folder they did not ask for.
    if (!request.dir.empty() && !p.info.allow_edit_dir) {
        *message = "this package does not let the folder be chosen (/dir=)";
        return SETUP_BAD_COMMAND;
    }
    if (!request.menu.empty() && !p.info.allow_edit_menu) {
        *message = "this package does not let the menu name be chosen (/menu=)";
        return SETUP_BAD_COMMAND;
    }
    // The request comes first, then the package's folder, then the built-in one. Trailing slashes
    // are dropped, as check_installation_folder requires: "/opt/vellumark//" becomes
    // "/opt/vellumark". One character always stays, so front() below is valid and "//" ends up as
    // "/", which is refused.
    std::string dir = !request.dir.empty() ? request.dir : !p.directory.empty() ? p.directory : k_default_directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.front() != '/' || dir == "/" || dir.size() > 259 || dir.find('\n') != std::string::npos) {
        *message = "the installation folder must be an absolute path below / of at most 259 bytes: " + dir;
        return SETUP_BAD_COMMAND;
    }
    const std::string menu = !request.menu.empty() ? request.menu : !p.menu.empty() ? p.menu : k_default_menu;
    S_INSTALL_FOLDER folder;
    if ((rc = check_installation_folder(dir, &folder, message)) != 0) return rc;
    if ((rc = check_password(p, request.password_input, message)) != 0) return rc;

    // An installation by root is every user's; any other is the user's own.
    const bool machine_wide = geteuid() == 0;
    S_INSTALL_RECORD record;
    rc = put_files(p, dir, folder, &record, message);
    if (rc && record.files.empty()) return rc;  // nothing was written
    // What was written is recorded even when not all of it could be, so that it can be
    // found and taken away again.
    std::string record_message;
    // Called whether or not all files could be written. It has a message of its own, because the
    // first failure is the one to report: its text and code are used only when put_files
    // succeeded.
    if (const int settings = write_settings(p, dir, menu, record, &record_message); !rc && settings) {
        *message = record_message;
        rc = settings;
    }
    if (rc) {
        *message += "; the files written so far stay in " + dir + " and are listed in the installation record";
        return rc;
    }
    // A separate record for what lies outside the installation folder, since the first one is
    // already stored. The steps below run only while rc is 0, but record_entries runs in any case
    // and keeps whatever they had added before a failure.
    S_INSTALL_RECORD outside;
    rc = register_components(dir, machine_wide, &outside, message);
    if (!rc) rc = write_entries(p, dir, menu, machine_wide, &outside, message);
    if (!rc) rc = write_person_options(p, message);
    if (const int recorded = record_entries(outside, &record_message); !rc && recorded) {
        *message = record_message;
        rc = recorded;
    }
    if (rc) {
        *message += "; the files and settings installed so far stay: vmkremove takes them away";
        return rc;
    }
    // Last, because it runs the vmkmake just installed, and a missing volume should not keep the
    // rest from being set up and recorded.
    return make_first_volume(p, dir, message);
}
