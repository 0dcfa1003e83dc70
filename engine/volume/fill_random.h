// Random bytes for the free space of a volume image.
//
// The free space must not be told apart from encrypted data, and gigabytes are needed
// fast: the bytes are an AES-256-CTR keystream under a key and counter drawn from the
// system's generator for each fill and wiped afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/result_codes.h"

class C_FILL_RANDOM {
public:
    C_FILL_RANDOM();
    ~C_FILL_RANDOM();
    C_FILL_RANDOM(const C_FILL_RANDOM&) = delete;
    C_FILL_RANDOM& operator=(const C_FILL_RANDOM&) = delete;

    // False when the generator could not be seeded or set up.
    bool ready() const { return ctx_ != nullptr; }
    // Overwrites length bytes with the next keystream bytes; false on a failure.
    bool fill(uint8_t* data, size_t length);

private:
    void* ctx_ = nullptr;  // EVP_CIPHER_CTX
};
