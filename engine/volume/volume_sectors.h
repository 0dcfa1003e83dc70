// The sector cipher of a volume, keyed once from its encryption type and key, for the
// code that writes a volume's image in user mode (formatting, resizing).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/result_codes.h"
#include "engine/volume/sector_encryptor.h"

struct VOLUME_KEY_CONTEXT;

class C_VOLUME_SECTORS final : public C_SECTOR_ENCRYPTOR {
public:
    C_VOLUME_SECTORS();
    ~C_VOLUME_SECTORS() override;  // wipes the key schedule
    C_VOLUME_SECTORS(const C_VOLUME_SECTORS&) = delete;
    C_VOLUME_SECTORS& operator=(const C_VOLUME_SECTORS&) = delete;

    // Keys the cipher from the start of the 128-byte key material (the material itself is
    // not kept). 119 for a type without a sector cipher, 101 without memory.
    VOLUME_ERROR set_key(uint32_t encryption_type, const uint8_t key_material[128]);

    bool encrypt(uint8_t* sectors, size_t count, uint32_t first_sector) const override;
    bool decrypt(uint8_t* sectors, size_t count, uint32_t first_sector) const;

private:
    VOLUME_KEY_CONTEXT* ctx_ = nullptr;
};
