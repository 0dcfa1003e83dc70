// The library's brand as new volumes see it: whether it holds an administrator key, and
// with one, how a volume key is made under it and the administrator chunk that lets the
// administrator recover the volume. The recovery module installs a loaded brand; until
// then every volume is made unbranded.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/header/chunks.h"
#include "engine/common/result_codes.h"

constexpr size_t BRAND_DH_SIZE = 512;

class C_VOLUME_BRAND {
public:
    virtual ~C_VOLUME_BRAND() = default;
    virtual bool loaded() const = 0;
    // Fills the volume's Diffie-Hellman public value and shared secret (512 bytes each).
    virtual VOLUME_ERROR make_volume_key(uint8_t* volume_public, uint8_t* volume_shared) = 0;
    // The administrator chunk of a new volume made with make_volume_key.
    virtual VOLUME_ERROR make_admin_chunk(const uint8_t* volume_public, const uint8_t* volume_shared,
                                          std::unique_ptr<C_CHUNK>* chunk) = 0;
};

// The brand in force: an unbranded one unless another was installed.
C_VOLUME_BRAND& library_brand();
// Installs a brand (not owned); null restores the unbranded one.
void set_library_brand(C_VOLUME_BRAND* brand);
