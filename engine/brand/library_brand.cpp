#include "engine/brand/library_brand.h"

#include <vector>

#include "engine/brand/recovery_unlock.h"
#include "engine/header/header.h"
#include "engine/keys/dictionary.h"
#include "platform/files/atomic_file.h"
#include "platform/files/trusted_file.h"

namespace {

// Made on first use and never destroyed: the library's unload clears it after the
// process's static objects may already be gone.
C_BRAND_FILE& brand_object() {
    static C_BRAND_FILE* const brand = new C_BRAND_FILE;
    return *brand;
}

C_FILE_VOLUME_BRAND& volume_brand() {
    static C_FILE_VOLUME_BRAND* const brand = new C_FILE_VOLUME_BRAND(brand_object());
    return *brand;
}

}  // namespace

C_BRAND_FILE& library_brand_file() { return brand_object(); }

void load_library_brand(const std::string& library_path) {
    set_recovery_unlock(recovery_unlock);
    C_BRAND_FILE& brand = brand_object();
    if (brand.read_resource(library_path.c_str()) != BRAND_SUCCESS) {
        // Whoever can write this file could put a recovery key into every new volume: a
        // file that others could have written is ignored.
        const std::string file = parent_folder(library_path) + "/" + DEFAULT_BRAND_FILE;
        std::vector<uint8_t> bytes;
        if (read_trusted_file_start(file, library_path, BRAND_RECORD_SIZE, &bytes) != 0 ||
            brand.read_record(bytes.data(), bytes.size()) != BRAND_SUCCESS)
            brand.clear();
    }
    set_library_brand(brand.is_loaded() ? &volume_brand() : nullptr);
}

void unload_library_brand() {
    UnInitDictionary();
    set_library_brand(nullptr);
    brand_object().clear();
}

extern "C" {

int brand_dh_branded() { return brand_object().is_loaded() ? 1 : 0; }

const char* brand_dh_notice() { return brand_object().is_loaded() ? brand_object().notice() : ""; }

const char* brand_dh_groupname() { return brand_object().is_loaded() ? brand_object().group_name() : ""; }
}
