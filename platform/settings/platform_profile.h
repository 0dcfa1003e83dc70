// The "platform version" answers. The system asks which Windows it runs on; here that is
// a profile chosen in one place: a modern NT system unless the Platform setting says 9x.
#pragma once

#include <cstdint>

struct PLATFORM_PROFILE {
    const char* name;  // the value of the Platform setting
    uint32_t platform_id;  // 1 the 9x family, 2 the NT family
    uint32_t major;
    uint32_t minor;
    uint32_t build;
};

constexpr uint32_t k_platform_9x = 1;
constexpr uint32_t k_platform_nt = 2;

// The user setting (under k_settings_root) that names the profile.
inline constexpr char k_platform_setting[] = "Platform";

// "NT" (the default: answers as NT 10.0 build 19045) or "9x" (4.10 build 2222), any case;
// null for any other name.
const PLATFORM_PROFILE* find_platform_profile(const char* name);
// The profile in force. Unless one was selected, the first question reads the Platform
// setting; a missing or unknown value means NT.
const PLATFORM_PROFILE& platform_profile();
// Chooses the profile by name (an unknown name keeps NT); null forgets the choice, so the
// next question reads the setting again.
void select_platform_profile(const char* name);

int is_nt();
int is_windows_2000();
int is_windows_2000_or_later();
int is_windows_xp_or_2003();
int is_xp_or_later();
int is_vista_or_later();
// No 32-bit emulation here.
int is_wow64_process();
// The administrator is root.
int is_admin();
