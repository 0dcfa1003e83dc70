// The facts vmkinfo shows about a volume: what its header holds, more once it is
// unlocked, and whether the disk driver is loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/result_codes.h"

class C_HEADER;

constexpr char INFO_CAPTION[] = "Vellumark Show Volume Properties";

struct S_DRIVER_VERSION {
    bool loaded = false;
    uint16_t words[4] = {};
};

// Asks the driver of the configured platform for its version; not loaded when its device
// does not open. A driver that is not running is not started for the question.
S_DRIVER_VERSION query_driver_version();

// The facts, one per line. header is null when the chosen file could not be opened
// (file_chosen) or when none is chosen.
std::string volume_facts_text(C_HEADER* header, bool file_chosen, const S_DRIVER_VERSION& driver);

// Opens the volume's header for writing, or for reading alone when the file may not be
// written (129): the open's result, and the header in *out on success (else none).
VOLUME_ERROR open_volume_header(const std::string& file, std::unique_ptr<C_HEADER>* out);
