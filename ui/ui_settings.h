// The few settings the shared dialogs read and write: by default the stored ones (the
// user hive and CONFIG.INI); tests may install their own.
#pragma once

#include <string>

class C_UI_SETTINGS {
public:
    virtual ~C_UI_SETTINGS() = default;
    // RevealPassword under the volume-opening program's user key (missing reads 0).
    virtual int reveal_password() = 0;
    virtual void set_reveal_password(int on) = 0;
    // VolumeDirectory in section Global of CONFIG.INI beside the programs, or empty.
    virtual std::string configured_volume_directory() = 0;
};

C_UI_SETTINGS& ui_settings();
// Installs a settings source (not owned); null restores the stored one.
void set_ui_settings(C_UI_SETTINGS* settings);
