// The create step every run of vmkmake ends in, silent or from the wizard.
#pragma once

#include <string>

#include "engine/common/result_codes.h"
#include "utilities/vmkmake/make_options.h"

constexpr char AGENT_KEY[] = "Software\\Morvane\\Vellumark16\\VMKAGENT";
constexpr char PRIMARY_VALUE[] = "MapPrimaryFilepath";

// 1 when the password's length lies within the volume's minimum and maximum and it meets
// the organisation's password profile.
int password_fits_volume(const char* password, const C_NEWVOL_200& volume);

// What the wizard's pages would refuse, checked for every create: an encryption type the
// CONFIG.INI section "encryption" switches off (119), a given password outside the
// volume's lengths or the profile (141).
VOLUME_ERROR check_create_choices(const S_MAKE_OPTIONS& options);

// Makes the volume: the checks above, the new volume itself, the sound, and on success the
// last-used volume and, when none is set or the set one is gone, the primary volume. A
// failure other than a cancel is shown unless the run is silent.
VOLUME_ERROR run_create_step(S_MAKE_OPTIONS& options);

// Records the volume file as the agent's primary volume unless a primary volume is set
// that still exists, or that lies on a drive other than the system drive (it may only
// be closed now).
void update_primary_volume(const std::string& volume_file);
