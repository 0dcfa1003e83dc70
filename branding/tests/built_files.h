// What the branding tests take from the build: its programs and library, and the group a
// library's brand names.
#pragma once

#include <cstdlib>
#include <string>

#include "engine/brand/brand_file.h"

namespace vmk_branding_test {

// A file of the build's program folder (VMK_BIN).
inline std::string bin_file(const char* name) {
    const char* bin = getenv("VMK_BIN");
    return std::string(bin ? bin : ".") + "/" + name;
}

// The group of a library's brand; empty when it carries none.
inline std::string library_group(const std::string& path) {
    C_BRAND_FILE brand;
    return brand.read_module(path.c_str()) == BRAND_SUCCESS ? brand.group_name() : "";
}

}  // namespace vmk_branding_test
