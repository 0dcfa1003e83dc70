// The brand of this installation, read once when libvmkcore.so is loaded: the library's
// own "VELLUMARKBRAND3" resource, else a DEFAULT.BRAND beside it. With a brand every new
// volume gets an administrator chunk, and the programs show its group name and notice.
// A missing, damaged or foreign brand leaves the library unbranded.
#pragma once

#include <string>

#include "engine/brand/brand_file.h"
#include "engine/brand/coded_unlock.h"

constexpr char DEFAULT_BRAND_FILE[] = "DEFAULT.BRAND";

// The process's brand object.
C_BRAND_FILE& library_brand_file();

// What the library does when it is loaded and unloaded. load_library_brand reads the
// brand of the library file at library_path (the resource, else DEFAULT.BRAND beside it
// when only root or the library's owner can have written it), installs the recovery
// unlock, and puts a loaded brand in force for new volumes.
void load_library_brand(const std::string& library_path);
void unload_library_brand();

// The library's exports for the programs. The texts are never null and stay valid while
// the library is loaded.
extern "C" {
int brand_dh_branded();
const char* brand_dh_notice();
const char* brand_dh_groupname();
}
