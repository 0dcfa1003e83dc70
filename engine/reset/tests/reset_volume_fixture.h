// Volumes for the reset tests: small FAT12 volume files made under a brand (or without
// one), and whether a password opens them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/brand/recovery_unlock.h"
#include "engine/header/header.h"
#include "engine/volume/new_volume.h"

namespace vmk_reset_test {

// A 64 KB FAT12 volume with the password; under the brand when one is given.
inline void make_volume(const std::string& path, const C_BRAND_FILE* brand, const char* password) {
    std::unique_ptr<C_FILE_VOLUME_BRAND> volume_brand;
    if (brand) volume_brand = std::make_unique<C_FILE_VOLUME_BRAND>(*brand);
    set_library_brand(volume_brand.get());
    C_NEWVOL_200 maker;
    maker.filesystem(FS_FAT12, path.c_str());
    EXPECT_EQ(maker.attempt_create_volume(path.c_str(), 64, password), VE_SUCCESS);
    set_library_brand(nullptr);
}

inline VOLUME_ERROR volume_opens(const std::string& path, const char* password) {
    C_HEADER header;
    const VOLUME_ERROR e = header.open(path.c_str(), 1);
    return e != VE_SUCCESS ? e : header.decrypt_by_password(nullptr, password);
}

}  // namespace vmk_reset_test
