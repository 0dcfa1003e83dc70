/*
 * Answers version questions from one chosen profile instead of asking the running system. The
 * pointer starts at the first table row and select_platform_profile moves it. The version tests
 * read it afresh on each call, so a later selection changes their answers.
 */
#include "platform/platform_profile.h"

#include <strings.h>
#include <unistd.h>

namespace {

constexpr PLATFORM_PROFILE k_profiles[] = {
    {"NT", k_platform_nt, 10, 0, 19045},
    {"9x", k_platform_9x, 4, 10, 2222},
};

const PLATFORM_PROFILE* g_profile = &k_profiles[0];

}  // namespace

const PLATFORM_PROFILE* find_platform_profile(const char* name) {
    if (!name) return nullptr;
    for (const PLATFORM_PROFILE& p : k_profiles)
        if (strcasecmp(p.name, name) == 0) return &p;
    return nullptr;
}

const PLATFORM_PROFILE& platform_profile() { return *g_profile; }

void select_platform_profile(const char* name) {
    const PLATFORM_PROFILE* p = find_platform_profile(name);
    // An unknown or null name falls back to the first row, so the pointer is never null.
    g_profile = p ? p : &k_profiles[0];
}

int is_nt() { return g_profile->platform_id == k_platform_nt; }

int is_windows_2000() { return is_nt() && g_profile->major == 5 && g_profile->minor == 0; }

int is_windows_2000_or_later() { return is_nt() && g_profile->major > 4; }

int is_windows_xp_or_2003() { return is_nt() && g_profile->major == 5 && g_profile->minor != 0; }

int is_xp_or_later() {
    if (!is_nt()) return false;
    const PLATFORM_PROFILE& p = *g_profile;
    // For 5.0, build 2195 gives false and build 2196 gives true, while is_windows_2000 says yes to
    // both.
    return p.major > 5 || (p.major == 5 && p.minor > 0) ||
           (p.major == 5 && p.minor == 0 && (p.build & 0xFFFF) > 2195);
}

int is_vista_or_later() { return is_nt() && g_profile->major > 5; }

int is_wow64_process() { return false; }

int is_admin() { return geteuid() == 0; }
