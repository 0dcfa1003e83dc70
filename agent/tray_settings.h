// The agent's per-user choices: the primary volume and its drive, the volume utilities'
// dialog defaults, opening the primary volume at log-on, and the security device that
// keeps volume passwords. They live under "Software\Morvane\Vellumark16\VMKAGENT", where
// the utilities read their SOUND, REMOVABLE, EXPLORE and FORCE defaults too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

inline constexpr char TRAY_SETTINGS_KEY[] = "Software\\Morvane\\Vellumark16\\VMKAGENT";
inline constexpr size_t TRAY_PATH_LIMIT = 260;
inline constexpr size_t TRAY_DEVICE_LIMIT = 256;
inline constexpr int TRAY_PASSWORD_MIN_DEFAULT = 6;
inline constexpr uint64_t TRAY_PASSWORD_MIN_PERIOD_MS = 60000;

struct S_TRAY_SETTINGS {
    std::string map_primary_filepath;
    uint32_t map_primary_drive = 0;  // 0 any drive, else the letter's number (1 = A)
    uint32_t map_dlg_sound = 1;
    uint32_t map_dlg_explore = 1;
    uint32_t map_dlg_removable = 0;
    uint32_t map_primary_on_startup = 0;
    uint32_t unmap_force = 0;
    std::string external_security_device = "AUTODETECT";

    // Reads the record, and finds and records a primary volume when none is usable.
    void load();
    // Writes the seven values and the security device; failures are not reported.
    void save() const;
    // PasswordMinLength of CONFIG.INI [Smartcard]: read at the first call, then again only
    // once a minute has passed since the last reading.
    int password_min_length();

    // Milliseconds of a steady clock; tests set their own.
    std::function<uint64_t()> clock;

private:
    int min_length_ = TRAY_PASSWORD_MIN_DEFAULT;
    bool min_length_read_ = false;
    uint64_t min_length_time_ = 0;
};

// The drive number a LastRun MapDrive text stands for: "+" any drive (0), a letter after C
// its number, any other letter D (4).
uint32_t primary_drive_from_last_run(const std::string& map_drive);

// The first volume file of the searches the agent makes when no primary volume is known,
// or empty: the configured volume folder (when it is not ~/Vellumark/), ~/Vellumark/
// Vellumark.vmkv, ~/Vellumark.vmkv, then any *.vmkv of ~/Vellumark/ and of the home folder,
// each folder in name order.
std::string find_primary_volume();
