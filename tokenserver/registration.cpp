/*
 * Keeps three places in step for one scope: the settings tree, a systemd user unit and a D-Bus
 * service file. Registering and unregistering build their keys and paths from the same constants
 * and helpers, so what one writes the other finds again. Both work through their steps in order;
 * the first error returns as an errno value with a text in why, and the steps already done stay
 * done. The registration query looks at the settings alone, not at the files.
 */
#include "tokenserver/registration.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "platform/desktop/shell_folders.h"
#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"
#include "platform/settings/settings_store.h"

namespace {

// Must stay first: the strings below are built from it at start-up, in the order they are
// declared.
const std::string k_classes = "Software\\Classes";
const std::string k_appid_root = k_classes + "\\AppID";
const std::string k_clsid_key = k_classes + "\\CLSID\\" + TOKEN_SERVER_CLSID;
const std::string k_progid = "Vellumark.VMKCARDSRV.1";
const std::string k_independent_progid = "Vellumark.VMKCARDSRV";
const std::string k_class_description = "VmkCardSrv Class";
const std::string k_program_key = k_appid_root + "\\vmkcardsrv";

// An unset, empty or relative value counts as missing, and the fallback under the home folder is
// used, so the result does not depend on the working directory.
std::string xdg_folder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return value;
    return home_folder() + "/" + fallback;
}

SettingsHive hive_of(REGISTRATION_SCOPE scope) {
    return scope == REGISTRATION_SCOPE::machine ? SettingsHive::machine : SettingsHive::user;
}

// Folders only the user reads are the user's alone; shared ones everyone reads.
unsigned folder_mode(REGISTRATION_SCOPE scope) { return scope == REGISTRATION_SCOPE::machine ? 0755 : 0700; }

// A path for the Exec lines of both files: in double quotes, with the characters that
// would end or escape the quotes escaped.
std::string quoted(const std::string& path, bool systemd) {
    // With systemd set, /opt/50% off/srv becomes "/opt/50%% off/srv"; without it the percent sign
    // stays single. The quotes keep a path with spaces one word.
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        if (c == '%' && systemd) out += '%';  // systemd's specifiers
        out += c;
    }
    return out + "\"";
}

SettingValue text_value(const std::string& name, const std::string& text) {
    SettingValue v;
    v.name = name;
    v.text = text;
    return v;
}

// A file that is already gone counts as removed, so registering for the first time or
// unregistering twice is no error.
int remove_file(const std::string& path) { return (::unlink(path.c_str()) == 0 || errno == ENOENT) ? 0 : errno; }

}  // namespace

std::string token_server_appid_key() { return k_appid_root + "\\" + TOKEN_SERVER_APPID; }

std::string bus_service_file(REGISTRATION_SCOPE scope) {
    const std::string data =
        scope == REGISTRATION_SCOPE::machine ? shell_folders().common_data : xdg_folder("XDG_DATA_HOME", ".local/share");
    return data + "/dbus-1/services/" + TOKEN_SERVER_SERVICE + ".service";
}

std::string systemd_unit_file(REGISTRATION_SCOPE scope) {
    const std::string config =
        scope == REGISTRATION_SCOPE::machine ? shell_folders().common_config : xdg_folder("XDG_CONFIG_HOME", ".config");
    return config + "/systemd/user/" + TOKEN_SERVER_UNIT;
}

// Can be called again over an older registration: the unit, the class key and the bus file are
// each removed or replaced. The unit goes before the settings are touched and the bus file is
// written last. why is set only on failure.
int register_server(const std::string& program, bool as_service, std::string* why, REGISTRATION_SCOPE scope) {
    // An installed service goes first; it comes back below when asked for.
    int e = remove_file(systemd_unit_file(scope));
    if (e) {
        *why = "Couldn't open service";
        return e;
    }
    SettingsStore store(hive_of(scope));
    // r holds the first error; the writes after it are skipped and it becomes the result of the
    // update.
    e = store.update([&](SettingsTree& tree) {
        const std::string appid = token_server_appid_key();
        int r = tree.set(appid, text_value("", TOKEN_SERVER_NAME), true);
        if (!r) r = tree.set(k_program_key, text_value("AppID", TOKEN_SERVER_APPID), true);
        // Dropped even when no service is asked for: server_registered takes a readable
        // LocalService as service mode, so a value left from an earlier registration would still
        // report a service.
        tree.remove_value(appid, "LocalService");
        if (!r && as_service) r = tree.set(appid, text_value("LocalService", TOKEN_SERVER_NAME), true);
        if (!r && as_service) r = tree.set(appid, text_value("ServiceParameters", "-Service"), true);
        // The class key is rewritten as a whole.
        tree.remove_tree(k_clsid_key);
        const std::string progid_key = k_classes + "\\" + k_progid;
        const std::string independent_key = k_classes + "\\" + k_independent_progid;
        // An empty name sets the key's unnamed value, so the class key can appear twice here, once
        // for its description and once for its AppID. CurVer leads from the version-independent
        // ProgID to the versioned one.
        const std::pair<std::string, SettingValue> records[] = {
            {progid_key, text_value("", k_class_description)},
            {progid_key + "\\CLSID", text_value("", TOKEN_SERVER_CLSID)},
            {independent_key, text_value("", k_class_description)},
            {independent_key + "\\CLSID", text_value("", TOKEN_SERVER_CLSID)},
            {independent_key + "\\CurVer", text_value("", k_progid)},
            {k_clsid_key, text_value("", k_class_description)},
            {k_clsid_key, text_value("AppID", TOKEN_SERVER_APPID)},
            {k_clsid_key + "\\ProgID", text_value("", k_progid)},
            {k_clsid_key + "\\VersionIndependentProgID", text_value("", k_independent_progid)},
            {k_clsid_key + "\\LocalServer32", text_value("", program)},
            {k_clsid_key + "\\TypeLib", text_value("", TOKEN_SERVER_LIBID)},
        };
        for (const auto& [key, value] : records)
            if (!r) r = tree.set(key, value, true);
        if (!r) r = tree.create_key(k_clsid_key + "\\Programmable");
        return r;
    });
    if (e) {
        *why = "the settings cannot be written";
        return e;
    }
    if (as_service) {
        const std::string unit_file = systemd_unit_file(scope);
        // With Type=dbus, systemd takes the service as started once BusName is owned on the bus,
        // so the name must be the one the server claims.
        const std::string unit = "[Unit]\nDescription=" + std::string(TOKEN_SERVER_NAME) +
                                 "\n\n[Service]\nType=dbus\nBusName=" + TOKEN_SERVER_SERVICE + "\nExecStart=" +
                                 quoted(program, true) + "\n";
        e = make_folders(parent_folder(unit_file), folder_mode(scope));
        if (!e) e = replace_file(unit_file, unit, 0644);
        if (e) {
            *why = "Couldn't create service";
            return e;
        }
    }
    const std::string service_file = bus_service_file(scope);
    std::string service = "[D-BUS Service]\nName=" + std::string(TOKEN_SERVER_SERVICE) + "\nExec=" + quoted(program, false) + "\n";
    // Lets the bus hand the start over to systemd, so the server runs as the unit written above;
    // the name must match that unit's file name.
    if (as_service) service += "SystemdService=" + std::string(TOKEN_SERVER_UNIT) + "\n";
    e = make_folders(parent_folder(service_file), folder_mode(scope));
    if (!e) e = replace_file(service_file, service, 0644);
    if (e) *why = "the D-Bus service file cannot be written";
    return e;
}

// Needs no knowledge of how the server was registered: keys and files that do not exist are passed
// over. The settings go first, so an error there leaves both files in place.
int unregister_server(std::string* why, REGISTRATION_SCOPE scope) {
    SettingsStore store(hive_of(scope));
    const std::string keys[] = {token_server_appid_key(), k_program_key, k_clsid_key, k_classes + "\\" + k_progid,
                                k_classes + "\\" + k_independent_progid};
    // Settings that hold none of the records are left as they are (or as they are not).
    int e = ::access(store.file().c_str(), F_OK) != 0 ? 0 : store.update([&](SettingsTree& tree) {
        bool removed = false;
        // The removal stands left of the || on purpose: the other way round, the first success
        // would skip the remaining keys.
        for (const std::string& key : keys) removed = tree.remove_tree(key) == 0 || removed;
        // ENOENT stands for "nothing was there" and makes the update end without a change; it is
        // turned back into success below.
        return removed ? 0 : ENOENT;
    });
    if (e == ENOENT) e = 0;
    if (e) {
        *why = "the settings cannot be written";
        return e;
    }
    e = remove_file(systemd_unit_file(scope));
    if (e) {
        *why = "Service could not be deleted";
        return e;
    }
    e = remove_file(bus_service_file(scope));
    if (e) *why = "the D-Bus service file cannot be removed";
    return e;
}

// The first hive that holds the AppID key decides both answers. A user registration without
// LocalService therefore gives service_mode false even when the machine's registration is a
// service.
bool server_registered(bool* service_mode) {
    *service_mode = false;
    for (const SettingsHive hive : {SettingsHive::user, SettingsHive::machine}) {
        SettingsStore store(hive);
        if (!store.key_exists(token_server_appid_key())) continue;
        std::string local;
        *service_mode = store.read_text(token_server_appid_key(), "LocalService", &local) == 0;
        return true;
    }
    return false;
}
