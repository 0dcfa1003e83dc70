/*
 * Answers questions about the Windows version from a fixed table of profiles and one shared atomic
 * pointer to the chosen entry. The version questions go through current(), which returns the
 * chosen entry or, while the pointer is null, reads the user setting and stores the result.
 * Storing null makes the next question read the setting again.
 */
#include "platform/settings/platform_profile.h"

#include <atomic>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "platform/settings/settings_store.h"

namespace {

constexpr PLATFORM_PROFILE k_profiles[] = {
    {"NT", k_platform_nt, 10, 0, 19045},
    {"9x", k_platform_9x, 4, 10, 2222},
};

// Null until chosen: by select_platform_profile, or by the Platform setting the first
// time a profile is asked for.
std::atomic<const PLATFORM_PROFILE*> g_chosen{nullptr};

const PLATFORM_PROFILE* profile_or_nt(const char* name) {
    const PLATFORM_PROFILE* p = find_platform_profile(name);
    return p ? p : &k_profiles[0];
}

const PLATFORM_PROFILE& current() {
    if (const PLATFORM_PROFILE* p = g_chosen.load(std::memory_order_acquire)) return *p;
    // A failed read leaves the name empty, which matches no profile and so becomes NT.
    std::string name;
    SettingsStore(SettingsHive::user).read_text(k_settings_root, k_platform_setting, &name);
    const PLATFORM_PROFILE* from_setting = profile_or_nt(name.c_str());
    // If another thread has stored a choice first, the exchange fails and puts that pointer into
    // expected, so both callers answer from the same profile.
    const PLATFORM_PROFILE* expected = nullptr;
    // A choice made meanwhile by select_platform_profile stands.
    return g_chosen.compare_exchange_strong(expected, from_setting, std::memory_order_acq_rel) ? *from_setting
                                                                                               : *expected;
}

}  // namespace

const PLATFORM_PROFILE* find_platform_profile(const char* name) {
    if (!name) return nullptr;
    for (const PLATFORM_PROFILE& p : k_profiles)
        if (strcasecmp(p.name, name) == 0) return &p;
    return nullptr;
}

const PLATFORM_PROFILE& platform_profile() { return current(); }

void select_platform_profile(const char* name) {
    g_chosen.store(name ? profile_or_nt(name) : nullptr, std::memory_order_release);
}

int is_nt() { return current().platform_id == k_platform_nt; }

int is_windows_2000() { return is_nt() && current().major == 5 && current().minor == 0; }

int is_windows_2000_or_later() { return is_nt() && current().major > 4; }

int is_windows_xp_or_2003() { return is_nt() && current().major == 5 && current().minor != 0; }

int is_xp_or_later() {
    if (!is_nt()) return false;
    const PLATFORM_PROFILE& p = current();
    // Version 5.0 counts only when the low 16 bits of its build exceed 2195: 5.0 build 2195 gives
    // 0, while 5.1 gives 1 whatever its build.
    return p.major > 5 || (p.major == 5 && p.minor > 0) ||
           (p.major == 5 && p.minor == 0 && (p.build & 0xFFFF) > 2195);
}

int is_vista_or_later() { return is_nt() && current().major > 5; }

int is_wow64_process() { return false; }

int is_admin() { return geteuid() == 0; }
