// What the formatter needs of a volume's cipher: encrypt whole sectors in place, each
// with its volume-relative sector number, exactly as the driver will later read them.
#pragma once

#include <cstddef>
#include <cstdint>

class C_SECTOR_ENCRYPTOR {
public:
    virtual ~C_SECTOR_ENCRYPTOR() = default;
    // Encrypts count 512-byte sectors in place; the first is sector first_sector. False
    // when the cipher cannot run (nothing keyed).
    virtual bool encrypt(uint8_t* sectors, size_t count, uint32_t first_sector) const = 0;
};

// Stores sectors as they are.
class C_PLAIN_SECTORS final : public C_SECTOR_ENCRYPTOR {
public:
    bool encrypt(uint8_t*, size_t, uint32_t) const override { return true; }
};
