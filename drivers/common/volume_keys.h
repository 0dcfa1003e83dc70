// The key state of one mounted volume: the sector cipher of its encryption type, keyed
// from the mount record, and the volume lock that encrypts that state in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/result_codes.h"

class C_VOLUME_KEYS {
public:
    C_VOLUME_KEYS();
    ~C_VOLUME_KEYS();
    C_VOLUME_KEYS(const C_VOLUME_KEYS&) = delete;
    C_VOLUME_KEYS& operator=(const C_VOLUME_KEYS&) = delete;

    // Keys the state for an encryption type from 128 bytes of key material; 119 (and
    // nothing keyed) for a type the driver refuses.
    VOLUME_ERROR set_key(uint32_t encryption_type, const uint8_t* key_material);
    bool has_cipher() const;
    // Encrypts or decrypts whole 512-byte sectors in place, numbered from first_sector.
    void crypt_sectors(bool encrypt, uint8_t* data, size_t sectors, uint32_t first_sector);
    // Whether the work pays off on several threads at once: the keyed type runs far
    // slower than a disk transfers and only reads the key state while it does.
    bool shared_crypt() const;
    // Whether sectors may run on several threads at once at all: every type but the
    // scrambler only reads the key state.
    bool concurrent_crypt() const;

    // Encrypts the state under the key in lock_field and replaces the key with the lock
    // marker encrypted under it.
    void lock(uint8_t lock_field[8]);
    // With the right key, decrypts the state and puts the key back into lock_field;
    // false, and nothing changed, with a wrong one.
    bool unlock(uint8_t lock_field[8], const uint8_t key[8]);

    void wipe();

private:
    struct STATE;
    STATE* state_;
};
