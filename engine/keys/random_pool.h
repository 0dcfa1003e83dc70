// The process's random pool: OpenSSL's generator, with extra seed material from the
// clock, fresh GUIDs and mouse movements over the creation wizard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/result_codes.h"

void begin_random_data_collection();
void submit_random_data(uint32_t value);
// There is no screen to read on a server; the generator's own sources are polled instead.
void submit_random_from_screen();
// Fills out with random bytes. A generator that cannot deliver is an error (5) and out
// is zeroed, never left half-random.
VOLUME_ERROR get_random_key(void* out, size_t length);
void end_random_data_collection();

// A new random GUID (version 4).
VOLUME_ERROR make_guid(uint8_t guid[16]);
