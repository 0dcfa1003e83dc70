#include "utilities/vmkwatch/watch_settings.h"

#include <sys/stat.h>

#include "platform/desktop/shortcuts.h"
#include "platform/desktop/user_idle.h"
#include "platform/files/file_names.h"
#include "platform/processes/program_names.h"
#include "platform/settings/settings_store.h"

namespace {

struct S_VALUE {
    const char* name;
    uint32_t S_WATCH_SETTINGS::*field;
};

constexpr S_VALUE k_values[] = {
    {"LockOnPower", &S_WATCH_SETTINGS::lock_on_power},
    {"LockOnIdle", &S_WATCH_SETTINGS::lock_on_idle},
    {"IdleTime", &S_WATCH_SETTINGS::idle_time},
    {"ForceUnmap", &S_WATCH_SETTINGS::force_unmap},
};

// Whether this program is the installed one: the folder the setup recorded is its own.
bool running_from_installation() {
    std::string recorded;
    if (SettingsStore(SettingsHive::machine).read_text(k_settings_root, "Directory", &recorded) != 0) return false;
    while (recorded.size() > 1 && recorded.back() == '/') recorded.pop_back();
    return !recorded.empty() && canonical_file_name(recorded) == canonical_file_name(installation_directory());
}

// The log-on start and the idle source follow every load and save. Only the installed
// program makes itself start at log-on: a copy run from a build or an unpacked tree would
// leave an entry behind that points into a folder nothing removes it with.
void after_load_or_save(const S_WATCH_SETTINGS& settings) {
    if (running_from_installation()) {
        const std::string folder = config_home() + "/autostart";
        ::mkdir(config_home().c_str(), 0700);
        ::mkdir(folder.c_str(), 0700);
        const std::string program = installation_directory() + "/" + linux_program_file("VMKWATCH");
        create_shortcut(program.c_str(), (folder + "/vmkwatch.lnk").c_str(), "Vellumark Activity Monitor", "/run",
                        nullptr);
    }
    Monitor_main(static_cast<int>(settings.lock_on_idle));
}

}  // namespace

std::string watch_autostart_file() { return config_home() + "/autostart/vmkwatch.desktop"; }

void load_watch_settings(S_WATCH_SETTINGS* settings) {
    SettingsStore store(SettingsHive::user);
    store.create_key(WATCH_SETTINGS_KEY);
    for (const S_VALUE& v : k_values) {
        uint32_t number = 0;
        if (store.read_u32(WATCH_SETTINGS_KEY, v.name, &number) == 0) settings->*v.field = number;
    }
    after_load_or_save(*settings);
}

int save_watch_settings(const S_WATCH_SETTINGS& settings) {
    SettingsStore store(SettingsHive::user);
    const int result = store.update([&](SettingsTree& tree) {
        for (const S_VALUE& v : k_values) {
            SettingValue value;
            value.name = v.name;
            value.type = SettingType::u32;
            value.number = settings.*v.field;
            if (int e = tree.set(WATCH_SETTINGS_KEY, value, true)) return e;
        }
        return 0;
    });
    after_load_or_save(settings);
    return result;
}
