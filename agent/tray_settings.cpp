/*
 * Loads, completes and saves the agent's per-user choices. load reads the stored values and, when
 * the stored primary volume is not an existing file, falls back first to the last run's defaults
 * and then to a search of folders. The table of value names is shared by load and save, so both
 * use the same names for the same fields. The minimum password length comes from CONFIG.INI
 * instead and is cached inside the object, so each new object reads it afresh.
 */
#include "agent/tray_settings.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/common/settings.h"
#include "engine/devices/security_device.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/settings/profile_ini.h"
#include "platform/settings/registry.h"

namespace fs = std::filesystem;

namespace {

constexpr char k_device_value[] = "ExternalSecurityDevice";

// Pairs a stored name with a pointer to the member it fills; a new number setting needs one more
// row in the table and no other change to load or save.
struct DWORD_VALUE {
    const char* name;
    uint32_t S_TRAY_SETTINGS::*field;
};
// "MapPrimaryOnStartup" is read under another spelling; names ignore case.
constexpr DWORD_VALUE k_dword_values[] = {
    {"MapPrimaryDrive", &S_TRAY_SETTINGS::map_primary_drive},
    {"MapDlgSound", &S_TRAY_SETTINGS::map_dlg_sound},
    {"MapDlgExplore", &S_TRAY_SETTINGS::map_dlg_explore},
    {"MapDlgRemovable", &S_TRAY_SETTINGS::map_dlg_removable},
    {"MapPrimaryOnStartup", &S_TRAY_SETTINGS::map_primary_on_startup},
    {"UnMapForce", &S_TRAY_SETTINGS::unmap_force},
};

// A steady clock does not jump when the system time is changed, so measured periods stay right.
uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool usable_file(const std::string& path) { return !path.empty() && os_file_exists(path.c_str()); }

std::string with_slash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The first *.vmkv file of the folder in name order.
std::string first_volume_in(const std::string& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    // Errors go to ec instead of being thrown: a folder that cannot be opened gives the end
    // iterator at once, and the result is empty.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".vmkv" && it->is_regular_file(ec)) found.push_back(it->path());
    if (found.empty()) return {};
    // Names compare by byte value, so "B.vmkv" comes before "a.vmkv".
    return std::min_element(found.begin(), found.end())->string();
}

bool same_folder(const std::string& a, const std::string& b) {
    std::error_code ea, eb;
    // Links are resolved and the folders need not exist. If either path cannot be resolved, the
    // texts are compared as they stand.
    const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
    return !ea && !eb ? with_slash(ca.string()) == with_slash(cb.string()) : a == b;
}

}  // namespace

uint32_t primary_drive_from_last_run(const std::string& map_drive) {
    if (map_drive.empty() || map_drive[0] == '+') return 0;
    char letter = map_drive[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    // "e" gives 69 - 64 = 5, while "B" or "7" gives 4. An empty text has already given 0, like
    // "+".
    return letter > 'C' && letter <= 'Z' ? static_cast<uint32_t>(letter - 64) : 4;
}

std::string find_primary_volume() {
    const std::string home = with_slash(home_folder());
    const std::string own = home + "Vellumark/";
    const std::string configured = get_profile_string(config_ini_path(), "Global", "VolumeDirectory", "");
    if (!configured.empty()) {
        const std::string folder = with_slash(in_home_folder(configured));
        // The own folder is left for later, because searching it here could pick another volume
        // ahead of Vellumark.vmkv.
        if (!same_folder(folder, own)) {
            const std::string hit = first_volume_in(folder);
            if (!hit.empty()) return hit;
        }
    }
    for (const std::string& file : {own + "Vellumark.vmkv", home + "Vellumark.vmkv"})
        if (usable_file(file)) return file;
    for (const std::string& folder : {own, home}) {
        const std::string hit = first_volume_in(folder);
        if (!hit.empty()) return hit;
    }
    return {};
}

void S_TRAY_SETTINGS::load() {
    for (const DWORD_VALUE& v : k_dword_values)
        read_registry_dword(SettingsHive::user, TRAY_SETTINGS_KEY, v.name, &(this->*v.field));
    char path[TRAY_PATH_LIMIT] = {};
    if (read_registry_text(SettingsHive::user, TRAY_SETTINGS_KEY, "MapPrimaryFilepath", path, sizeof path) && *path)
        map_primary_filepath = path;

    if (!usable_file(map_primary_filepath)) {
        // The drive goes with the file: once the stored path is given up, the stored drive is
        // replaced as well. "+" stands for any drive if no other value is read.
        std::string last_file, last_drive = "+";
        read_defaults(&last_file, &last_drive);
        // The limit includes the closing zero, so 259 bytes is the longest path kept. A longer one
        // is dropped, since a shortened path would name a different file.
        if (last_file.size() >= TRAY_PATH_LIMIT) last_file.clear();
        map_primary_filepath = last_file;
        map_primary_drive = primary_drive_from_last_run(last_drive);
    }
    if (!usable_file(map_primary_filepath)) {
        const std::string hit = find_primary_volume();
        if (!hit.empty() && hit.size() < TRAY_PATH_LIMIT) {
            map_primary_filepath = hit;
            // Just a path found by the search is recorded here; one taken from the last run is not
            // written back by load.
            write_registry_text(SettingsHive::user, TRAY_SETTINGS_KEY, "MapPrimaryFilepath", hit.c_str());
        }
    }

    // The holder settles which device is configured (and records an autodetected one).
    { C_DEVICE_HOLDER holder; }
    std::string device;
    if (read_registry_text(SettingsHive::user, k_settings_root, k_device_value, &device) && !device.empty()) {
        // Cut to 255 bytes, which leaves room for the closing zero within the limit.
        if (device.size() >= TRAY_DEVICE_LIMIT) device.resize(TRAY_DEVICE_LIMIT - 1);
        external_security_device = device;
    }
}

void S_TRAY_SETTINGS::save() const {
    SettingsStore store(SettingsHive::user);
    store.update([&](SettingsTree& tree) {
        // r keeps the first failure: the steps after it are skipped and the code is handed back to
        // update.
        int r = tree.create_key(TRAY_SETTINGS_KEY);
        SettingValue text;
        text.name = "MapPrimaryFilepath";
        text.text = map_primary_filepath;
        if (!r) r = tree.set(TRAY_SETTINGS_KEY, text, false);
        for (const DWORD_VALUE& v : k_dword_values) {
            SettingValue number;
            number.name = v.name;
            number.type = SettingType::u32;
            number.number = this->*v.field;
            if (!r) r = tree.set(TRAY_SETTINGS_KEY, number, false);
        }
        return r;
    });
    // The device name lives under the settings root and not under the agent's key, so it is
    // written separately, whatever the update above returned.
    write_registry_text(SettingsHive::user, k_settings_root, k_device_value, external_security_device.c_str());
}

int S_TRAY_SETTINGS::password_min_length() {
    const uint64_t now = clock ? clock() : steady_ms();
    // The flag marks the first call, as a time of 0 could be a real reading. After a reading at
    // 5000, a call at 64999 returns the kept value and one at 65000 reads again.
    if (!min_length_read_ || now - min_length_time_ >= TRAY_PASSWORD_MIN_PERIOD_MS) {
        min_length_ = get_profile_int(config_ini_path(), "Smartcard", "PasswordMinLength", TRAY_PASSWORD_MIN_DEFAULT);
        min_length_time_ = now;
        min_length_read_ = true;
    }
    return min_length_;
}
