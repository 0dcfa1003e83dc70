// The activity monitor's settings (user hive, key WATCH_SETTINGS_KEY) and its start at
// log-on: every load and save of the installed program also writes the autostart entry
// that runs "vmkwatch /run", and opens or closes the keyboard-and-mouse idle source.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char WATCH_SETTINGS_KEY[] = "Software\\Morvane\\Vellumark16\\vmkwatch";

struct S_WATCH_SETTINGS {
    uint32_t lock_on_power = 0;
    uint32_t lock_on_idle = 0;
    uint32_t idle_time = 30;  // minutes
    uint32_t force_unmap = 0;
};

// The minutes the settings window offers.
inline constexpr uint32_t IDLE_TIME_CHOICES[] = {1, 5, 10, 15, 30, 45, 60, 120, 240};

// A value that cannot be read keeps what *settings holds.
void load_watch_settings(S_WATCH_SETTINGS* settings);
// 0 or an errno; the autostart entry (of an installed program) is written either way.
int save_watch_settings(const S_WATCH_SETTINGS& settings);

// $XDG_CONFIG_HOME/autostart/vmkwatch.desktop.
std::string watch_autostart_file();
