#include "ui/ui_settings.h"

#include "engine/common/settings.h"
#include "platform/settings/profile_ini.h"
#include "platform/settings/settings_store.h"

namespace {

constexpr char k_vmkopen_key[] = "Software\\Morvane\\Vellumark16\\vmkopen";

// The settings as stored: RevealPassword in the user hive (the key is made on first
// write), VolumeDirectory from the CONFIG.INI in force.
class C_STORED_SETTINGS : public C_UI_SETTINGS {
public:
    int reveal_password() override {
        uint32_t on = 0;
        SettingsStore store(SettingsHive::user);
        return store.read_u32(k_vmkopen_key, "RevealPassword", &on) == 0 && on ? 1 : 0;
    }
    void set_reveal_password(int on) override {
        SettingsStore store(SettingsHive::user);
        store.write_u32(k_vmkopen_key, "RevealPassword", on ? 1 : 0);
    }
    std::string configured_volume_directory() override {
        return get_profile_string(config_ini_path(), "Global", "VolumeDirectory", "");
    }
};

C_STORED_SETTINGS g_stored_settings;
C_UI_SETTINGS* g_settings = &g_stored_settings;

}  // namespace

C_UI_SETTINGS& ui_settings() { return *g_settings; }
void set_ui_settings(C_UI_SETTINGS* settings) { g_settings = settings ? settings : &g_stored_settings; }
